// credentials.json with any content: a read gives the item, no item, or a failure, and never
// changes the file; a write afterwards keeps the old content (in place or aside) and reads back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/StoredFileFuzz.h"
#include "platform/CredentialStore.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zel::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path file = zel::fuzz::writeHomeFile("credentials.json", content);
    zel::FileCredentialStore store(file);
    (void)store.find("secr");
    (void)store.find("");
    ZEL_FUZZ_CHECK(zel::fuzz::readFile(file) == content);

    ZEL_FUZZ_CHECK(store.store("secr", "246810"));
    const auto found = store.find("secr");
    ZEL_FUZZ_CHECK(found && found.value() == std::optional<std::string>("246810"));
    ZEL_FUZZ_CHECK(zel::fuzz::oldContentSurvives(zel::fuzz::homeFolder(), file, content, {"secr"}));
    zel::fuzz::clearScratch();
    return 0;
}
