#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>

namespace zel::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes `text` to `name` inside the folder.
    void write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// The permission bits of `path` (a failed stat is a test failure).
mode_t modeOf(const std::filesystem::path& path);

// The names of the entries of `folder`.
std::set<std::string> namesIn(const std::filesystem::path& folder);

}  // namespace zel::test
