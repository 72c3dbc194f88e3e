#pragma once
// User preferences: the stand-in for the platform's user defaults. One JSON object in
// preferences.json in the token home: "sn" (string), "time" (integer) and, only from an earlier
// install, "secr" (string).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace zel {

// Several changes that land together or not at all: texts set, then keys removed.
struct PreferenceEdit {
    std::map<std::string, std::string> strings;
    std::vector<std::string> removed;
};

class Preferences {
public:
    virtual ~Preferences() = default;
    // A value of another JSON type than asked for reads as absent.
    virtual std::optional<std::string> getString(const std::string& key) const = 0;
    virtual std::optional<std::int64_t> getInteger(const std::string& key) const = 0;
    virtual bool contains(const std::string& key) const = 0;
    // Writes are persisted before they return; a failed write leaves the file as it was and
    // is logged.
    virtual Status setString(const std::string& key, const std::string& value) = 0;
    virtual Status setInteger(const std::string& key, std::int64_t value) = 0;
    virtual Status remove(const std::string& key) = 0;
    // Applies `edit` in one write where the backend can; the default applies it change by
    // change and stops at the first failure.
    virtual Status apply(const PreferenceEdit& edit);
};

// preferences.json with atomic replace (temp file, fsync, rename, fsync of the folder), mode
// 0600. A file that is not a JSON object is moved aside (preferences.json.corrupt-<time>), a
// line is logged, and the store reads as empty; nothing is overwritten silently.
// Every read sees the file as it is now, and the file is parsed once while it stays the same: the
// parsed object is reused while the file is the same one (device, inode, size, modification and
// status change times) and its contents were last changed more than two seconds before it was
// read (a change within a tick of the file system's clock could leave its times as they were). A
// write reads the file afresh.
class JsonFilePreferences final : public Preferences {
public:
    explicit JsonFilePreferences(std::filesystem::path file);
    ~JsonFilePreferences() override;
    JsonFilePreferences(JsonFilePreferences&&) noexcept;
    JsonFilePreferences& operator=(JsonFilePreferences&&) noexcept;
    std::optional<std::string> getString(const std::string& key) const override;
    std::optional<std::int64_t> getInteger(const std::string& key) const override;
    bool contains(const std::string& key) const override;
    Status setString(const std::string& key, const std::string& value) override;
    Status setInteger(const std::string& key, std::int64_t value) override;
    Status remove(const std::string& key) override;
    // One atomic replace of the file.
    Status apply(const PreferenceEdit& edit) override;

    const std::filesystem::path& file() const { return file_; }

private:
    struct Parsed;
    struct Cache;
    std::shared_ptr<const Parsed> parsed() const;

    std::filesystem::path file_;
    std::unique_ptr<Cache> cache_;
};

}  // namespace zel
