#pragma once
// What the harnesses of the files a token home keeps (preferences.json, credentials.json)
// share: the file written with the input's bytes, and the checks that its old content is not
// lost.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "tests/support/ReadFile.h"

namespace zel::fuzz {

inline std::string readFile(const std::filesystem::path& file) {
    return test::readFileBytes(file).value_or("");
}

// The folder the home file lives in, under the scratch folder.
inline std::filesystem::path homeFolder() {
    return scratchFolder() / "home";
}

// Writes `content` as the file `name` of a fresh home folder; gives its path.
inline std::filesystem::path writeHomeFile(const std::string& name, const std::string& content) {
    const std::filesystem::path folder = homeFolder();
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    return file;
}

// The original content is still somewhere in the folder: in place or in a kept-aside copy.
inline bool contentKept(const std::filesystem::path& folder, const std::string& content) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (readFile(entry.path()) == content) {
            return true;
        }
    }
    return false;
}

// After a write over a JSON object, every key the write did not touch keeps its value; over
// anything else, the old bytes are kept aside.
inline bool oldContentSurvives(const std::filesystem::path& folder,
                               const std::filesystem::path& file, const std::string& content,
                               const std::set<std::string>& written) {
    const auto before = nlohmann::json::parse(content, nullptr, false);
    if (before.is_discarded() || !before.is_object()) {
        return contentKept(folder, content);
    }
    const auto after = nlohmann::json::parse(readFile(file), nullptr, false);
    if (after.is_discarded() || !after.is_object()) {
        return false;
    }
    for (const auto& [key, value] : before.items()) {
        if (written.count(key) == 0 && (!after.contains(key) || after[key] != value)) {
            return false;
        }
    }
    return true;
}

}  // namespace zel::fuzz
