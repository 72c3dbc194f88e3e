// preferences.json with any content: reading never loses the file (it stays, or is kept aside
// byte for byte), and a write afterwards succeeds and reads back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/StoredFileFuzz.h"
#include "platform/Preferences.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zel::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path file = zel::fuzz::writeHomeFile("preferences.json", content);
    zel::JsonFilePreferences prefs(file);
    (void)prefs.getString("sn");
    (void)prefs.getInteger("time");
    (void)prefs.contains("secr");
    ZEL_FUZZ_CHECK(zel::fuzz::contentKept(zel::fuzz::homeFolder(), content));

    const std::string phone = "13800138000";
    ZEL_FUZZ_CHECK(prefs.setString("sn", phone));
    ZEL_FUZZ_CHECK(prefs.getString("sn") == phone);
    ZEL_FUZZ_CHECK(prefs.setInteger("time", -42));
    ZEL_FUZZ_CHECK(prefs.getInteger("time") == -42);
    ZEL_FUZZ_CHECK(prefs.getString("sn") == phone);
    ZEL_FUZZ_CHECK(
        zel::fuzz::oldContentSurvives(zel::fuzz::homeFolder(), file, content, {"sn", "time"}));
    zel::fuzz::clearScratch();
    return 0;
}
