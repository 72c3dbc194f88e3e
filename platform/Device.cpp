/*
 * Reads two small text files and falls back to uname for whatever they do not give. A missing,
 * unreadable or blank file gives an empty string, and that is what makes info() use the kernel's
 * value. Each field falls back on its own.
 */
#include "platform/Device.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace zel {

namespace {

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    auto begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) {
        return {};
    }
    // A non-blank character exists by now, so end is at or after begin.
    auto end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

std::string firstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return trim(line);
}

// VERSION_ID of an os-release file, without its quotes; empty when absent.
std::string osReleaseVersion(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VERSION_ID=", 0) != 0) {
            continue;
        }
        // 11 is the length of "VERSION_ID=".
        std::string value = trim(line.substr(11));
        // The size test keeps a lone quote from matching itself. For "24.04" in quotes, 7
        // characters, substr(1, 5) gives 24.04; unmatched quotes stay.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

}  // namespace

DeviceInfo LinuxDevice::info() const {
    utsname names{};
    bool haveNames = ::uname(&names) == 0;
    DeviceInfo info;
    info.model = firstLine(productName_);
    if (info.model.empty() && haveNames) {
        info.model = names.machine;
    }
    info.systemVersion = osReleaseVersion(osRelease_);
    if (info.systemVersion.empty() && haveNames) {
        info.systemVersion = names.release;
    }
    return info;
}

}  // namespace zel
