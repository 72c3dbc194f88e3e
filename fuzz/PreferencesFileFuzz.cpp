// preferences.json with any content: reading never loses the file (it stays, or is kept aside
// byte for byte), and a write afterwards succeeds and reads back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/Preferences.h"

namespace {

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The original content is still somewhere in the folder: in place or in a kept-aside copy.
bool contentKept(const std::filesystem::path& folder, const std::string& content) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (readFile(entry.path()) == content) {
            return true;
        }
    }
    return false;
}

// After a write over a JSON object, every key the write did not touch keeps its value; over
// anything else, the old bytes are kept aside.
bool oldContentSurvives(const std::filesystem::path& folder, const std::filesystem::path& file,
                        const std::string& content, const std::set<std::string>& written) {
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zel::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path folder = zel::fuzz::scratchFolder() / "home";
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "preferences.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    zel::JsonFilePreferences prefs(file);
    (void)prefs.getString("sn");
    (void)prefs.getInteger("time");
    (void)prefs.contains("secr");
    ZEL_FUZZ_CHECK(contentKept(folder, content));

    const std::string phone = "13800138000";
    ZEL_FUZZ_CHECK(prefs.setString("sn", phone));
    ZEL_FUZZ_CHECK(prefs.getString("sn") == phone);
    ZEL_FUZZ_CHECK(prefs.setInteger("time", -42));
    ZEL_FUZZ_CHECK(prefs.getInteger("time") == -42);
    ZEL_FUZZ_CHECK(prefs.getString("sn") == phone);
    ZEL_FUZZ_CHECK(oldContentSurvives(folder, file, content, {"sn", "time"}));
    zel::fuzz::clearScratch();
    return 0;
}
