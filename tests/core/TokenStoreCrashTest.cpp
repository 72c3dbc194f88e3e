// The binding under SIGKILL: a writer replaces it again and again through TokenStore over
// preferences.json and credentials.json and is killed at 1,000 random moments. After each kill
// both files parse, each holds one complete old or new value, and nothing is lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/TokenStore.h"
#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "tests/core/TokenStoreCrash.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

constexpr int kKillPoints = 1000;

std::optional<std::string> readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text value of `key` in the file's JSON object; nothing when the file is missing, does
// not parse, or the value is not a text (each a failure of the invariant).
std::optional<std::string> jsonText(const std::filesystem::path& file, const std::string& key) {
    const auto text = readText(file);
    if (!text) {
        ADD_FAILURE() << file.filename() << " is missing";
        return std::nullopt;
    }
    const auto object = nlohmann::json::parse(*text, nullptr, false);
    if (object.is_discarded() || !object.is_object() || !object.contains(key) ||
        !object[key].is_string()) {
        ADD_FAILURE() << file.filename() << " is not a complete object: " << *text;
        return std::nullopt;
    }
    return object[key].get<std::string>();
}

int countFiles(const std::filesystem::path& folder, const std::string& fragment) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().find(fragment) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

TEST(TokenStoreCrashTest, KilledWriterLeavesOneCompleteValuePerFile) {
    test::TempDir home;
    const auto prefsFile = home / "preferences.json";
    const auto credsFile = home / "credentials.json";
    test::CrashRun run(test::CrashStores{
        [&] { return std::make_unique<JsonFilePreferences>(prefsFile); },
        [&] { return std::make_unique<FileCredentialStore>(credsFile); },
    });
    auto read = [&]() -> std::optional<test::FoundBinding> {
        auto phone = jsonText(prefsFile, TokenStore::kPhoneKey);
        auto code = jsonText(credsFile, TokenStore::kSecretKey);
        if (!phone || !code) {
            return std::nullopt;
        }
        // The product's own reading agrees with the raw files.
        JsonFilePreferences prefs(prefsFile);
        FileCredentialStore creds(credsFile);
        TokenStore store(prefs, creds);
        EXPECT_EQ(store.boundPhone(), *phone);
        auto stored = store.readVerificationCode();
        EXPECT_TRUE(stored.ok() && stored.value() == *code);
        return test::FoundBinding{*phone, *code};
    };
    const int split = test::runKillPoints(run, kKillPoints, 20261218, read);
    EXPECT_EQ(countFiles(home.path(), ".corrupt-"), 0) << "a torn file was kept aside";
    // A writer killed between creating its temporary file and the rename leaves that file.
    const int leftovers = countFiles(home.path(), ".tmp-");
    std::printf(
        "%d kill points, %d left a phone and a code of different bindings, %d temporary "
        "files left behind, mean write %lld us\n",
        kKillPoints, split, leftovers, static_cast<long long>(run.meanWriteMicros()));
    RecordProperty("split_bindings", split);
    RecordProperty("temporary_files_left", leftovers);
}

}  // namespace
}  // namespace zel
