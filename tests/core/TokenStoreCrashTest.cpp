// The binding under SIGKILL: a writer replaces it again and again through TokenStore over
// preferences.json and credentials.json and is killed at 1,000 random moments. After each kill
// both files parse, each holds one complete old or new value, and nothing is lost.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/TokenStore.h"
#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "tests/core/TokenStoreCrash.h"
#include "tests/support/ReadFile.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

constexpr int kKillPoints = 1000;

// The text value of `key` in the file's JSON object; nothing when the file is missing, does
// not parse, or the value is not a text (each a failure of the invariant).
std::optional<std::string> jsonText(const std::filesystem::path& file, const std::string& key) {
    const auto text = test::readFileBytes(file);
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

// Preferences written in place (truncate, half, sync, the rest): what the atomic replace
// avoids. The kill test must catch it.
class InPlacePreferences final : public Preferences {
public:
    explicit InPlacePreferences(std::filesystem::path file) : file_(std::move(file)) {}
    std::optional<std::string> getString(const std::string& key) const override {
        auto object = load();
        return object.contains(key) && object[key].is_string()
                   ? std::optional<std::string>(object[key].get<std::string>())
                   : std::nullopt;
    }
    std::optional<std::int64_t> getInteger(const std::string&) const override {
        return std::nullopt;
    }
    bool contains(const std::string& key) const override { return load().contains(key); }
    Status setString(const std::string& key, const std::string& value) override {
        auto object = load();
        object[key] = value;
        const std::string text = object.dump();
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return Status::failure(Errc::FileIo, "open");
        }
        const std::size_t half = text.size() / 2;
        bool ok = ::write(fd, text.data(), half) == static_cast<ssize_t>(half);
        ok = ::fsync(fd) == 0 && ok;
        ok = ::write(fd, text.data() + half, text.size() - half) ==
                 static_cast<ssize_t>(text.size() - half) &&
             ok;
        ::close(fd);
        return ok ? Status::success() : Status::failure(Errc::FileIo, "write");
    }
    Status setInteger(const std::string&, std::int64_t) override { return Status::success(); }
    Status remove(const std::string&) override { return Status::success(); }

private:
    nlohmann::json load() const {
        auto object =
            nlohmann::json::parse(test::readFileBytes(file_).value_or(""), nullptr, false);
        return object.is_object() ? object : nlohmann::json::object();
    }
    std::filesystem::path file_;
};

// The binding as the two files hold it, read without the product's code; nothing when either
// value is missing.
std::optional<test::FoundBinding> rawBinding(const std::filesystem::path& prefsFile,
                                             const std::filesystem::path& credsFile) {
    auto phone = jsonText(prefsFile, TokenStore::kPhoneKey);
    auto code = jsonText(credsFile, TokenStore::kSecretKey);
    if (!phone || !code) {
        return std::nullopt;
    }
    return test::FoundBinding{*phone, *code};
}

TEST(TokenStoreCrashTest, ATornWriteIsCaught) {
    test::TempDir home;
    const auto prefsFile = home / "preferences.json";
    const auto credsFile = home / "credentials.json";
    test::CrashRun run(test::CrashStores{
        [&] { return std::make_unique<InPlacePreferences>(prefsFile); },
        [&] { return std::make_unique<FileCredentialStore>(credsFile); },
    });
    auto read = [&] { return rawBinding(prefsFile, credsFile); };
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter capture(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        test::runKillPoints(run, 300, 7, read);
    }
    bool torn = false;
    for (int i = 0; i < failures.size(); ++i) {
        torn =
            torn ||
            std::string(failures.GetTestPartResult(i).message()).find("is not a complete object") !=
                std::string::npos;
    }
    EXPECT_TRUE(torn) << "300 kills of an in-place writer found no torn file";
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
        std::optional<test::FoundBinding> found = rawBinding(prefsFile, credsFile);
        if (!found) {
            return std::nullopt;
        }
        // The product's own reading agrees with the raw files.
        JsonFilePreferences prefs(prefsFile);
        FileCredentialStore creds(credsFile);
        TokenStore store(prefs, creds);
        EXPECT_EQ(store.boundPhone(), found->phone);
        auto stored = store.readVerificationCode();
        EXPECT_TRUE(stored.ok() && stored.value() == found->code);
        return found;
    };
    const int split = test::runKillPoints(run, kKillPoints, 20261218, read);
    EXPECT_EQ(countFiles(home.path(), ".corrupt-"), 0) << "a torn file was kept aside";
    // The new content has no name until it is complete: only a writer killed between naming
    // it and the rename leaves a (complete) temporary file behind.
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
