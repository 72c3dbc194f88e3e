// credentials.json with any content: a read gives the item, no item, or a failure, and never
// changes the file; a write afterwards keeps the old content (in place or aside) and reads back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/CredentialStore.h"

namespace {

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
    const std::filesystem::path file = folder / "credentials.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    zel::FileCredentialStore store(file);
    (void)store.find("secr");
    (void)store.find("");
    ZEL_FUZZ_CHECK(readFile(file) == content);

    ZEL_FUZZ_CHECK(store.store("secr", "246810"));
    const auto found = store.find("secr");
    ZEL_FUZZ_CHECK(found && found.value() == std::optional<std::string>("246810"));
    ZEL_FUZZ_CHECK(oldContentSurvives(folder, file, content, {"secr"}));
    zel::fuzz::clearScratch();
    return 0;
}
