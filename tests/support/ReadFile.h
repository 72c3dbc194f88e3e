#pragma once
// The whole content of a file, for tests and the fuzz harnesses (header-only: the harnesses do
// not link the test-support library). A plain read loop: GCC 12 reports a null dereference
// inside istreambuf_iterator when it optimises, so the iterator form does not build in release.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zel::test {

// The bytes of `file`; nothing when it cannot be opened.
inline std::optional<std::string> readFileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

}  // namespace zel::test
