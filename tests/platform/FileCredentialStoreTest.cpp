#include <sys/stat.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "platform/Settings.h"
#include "tests/support/FileFaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryStores.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

using test::modeOf;
using test::namesIn;

class FileCredentialStoreTest : public ::testing::Test {
protected:
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path file() const { return home() / "credentials.json"; }
    // Plants the file without going through the store, so the home has to be created here first.
    void writeFile(const std::string& text) {
        std::filesystem::create_directories(home());
        dir_.write("home/credentials.json", text);
    }
    std::string content() const { return dir_.read("home/credentials.json"); }
    test::TempDir dir_;
};

TEST_F(FileCredentialStoreTest, RoundTripInPrivateFile) {
    // With the mask cleared, the modes checked below come from the store itself; a strict mask
    // such as 077 would hide a file created too openly.
    mode_t oldMask = ::umask(0);
    FileCredentialStore store(file());
    // No file exists yet: that is a success with no item, not a failure.
    auto none = store.find("secr");
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(none.value(), std::nullopt);

    ASSERT_TRUE(store.store("secr", "123456").ok());
    ::umask(oldMask);
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(modeOf(home()), 0700u);
    // Each write must carry the other items over, since both share one file.
    ASSERT_TRUE(store.store("other", "验证码").ok());
    ASSERT_TRUE(store.store("secr", "654321").ok());

    // A second object has nothing in memory, so what it finds was read from disk.
    FileCredentialStore again(file());
    EXPECT_EQ(again.find("secr").value(), std::optional<std::string>("654321"));
    EXPECT_EQ(again.find("other").value(), std::optional<std::string>("验证码"));
    EXPECT_EQ(again.find("absent").value(), std::nullopt);
    EXPECT_EQ(namesIn(home()), std::set<std::string>{"credentials.json"});
}

TEST_F(FileCredentialStoreTest, AFileOthersCanReadIsMadePrivateAndSaysSo) {
    // A copy restored as 0644: the token's whole secret, readable by every user.
    for (mode_t mode : {0644u, 0640u, 0604u}) {
        SCOPED_TRACE(mode);
        writeFile(R"({"secr": "482913"})");
        ASSERT_EQ(::chmod(file().c_str(), mode), 0);
        test::LogCapture log;
        FileCredentialStore store(file());
        EXPECT_EQ(store.find("secr").value(), std::optional<std::string>("482913"));
        EXPECT_EQ(modeOf(file()), 0600u);
        EXPECT_TRUE(log.contains("credentials.json could be read by other users"));
        EXPECT_TRUE(log.contains("made 0600"));
        EXPECT_FALSE(log.contains("482913"));
        // Private now: nothing more to say.
        test::LogCapture again;
        EXPECT_TRUE(store.find("secr").ok());
        EXPECT_TRUE(again.lines().empty());
    }
}

TEST_F(FileCredentialStoreTest, CorruptFileIsAFailureNeverNoItem) {
    // Text cut off midway, valid JSON that is not an object, and a file of zero length.
    const std::pair<const char*, const char*> rows[] = {
        {"broken", "{\"secr\":\"12"}, {"array", "[\"secr\"]"}, {"empty", ""}};
    for (const auto& [name, text] : rows) {
        SCOPED_TRACE(name);
        writeFile(text);
        FileCredentialStore store(file());
        test::LogCapture log;
        // Asked twice, so that a first failed read cannot turn the second into "no item".
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto found = store.find("secr");
            ASSERT_FALSE(found.ok()) << "read as " << (found.value() ? "an item" : "no item");
            EXPECT_EQ(found.code(), Errc::Corrupt);
            EXPECT_EQ(found.error(), "credentials.json is not a JSON object");
        }
        EXPECT_EQ(content(), text) << "a read changes nothing";
        EXPECT_TRUE(log.contains("credentials.json is not a JSON object"));
        std::filesystem::remove_all(home());
    }
}

TEST_F(FileCredentialStoreTest, StoreOverACorruptFileKeepsItAside) {
    writeFile("{\"secr\":\"12");
    FileCredentialStore store(file());
    test::LogCapture log;
    ASSERT_TRUE(store.store("secr", "999999").ok());
    // The new value sits in a fresh file; the damaged text must survive under the name taken from
    // the log line below.
    EXPECT_EQ(store.find("secr").value(), std::optional<std::string>("999999"));
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        lines[0], match,
        std::regex(
            R"(credentials\.json is not a JSON object; kept aside as (credentials\.json\.corrupt-\d+))")))
        << lines[0];
    EXPECT_EQ(dir_.read("home/" + match[1].str()), "{\"secr\":\"12");
    EXPECT_FALSE(log.contains("999999"));
}

TEST_F(FileCredentialStoreTest, ItemOfAnotherTypeIsAFailure) {
    // A number where text is expected spoils only its own item; the other one stays readable.
    writeFile(R"({"secr":123456,"other":"x"})");
    FileCredentialStore store(file());
    test::LogCapture log;
    EXPECT_FALSE(store.find("secr").ok());
    EXPECT_EQ(store.find("other").value(), std::optional<std::string>("x"));
}

TEST_F(FileCredentialStoreTest, FailedWriteLeavesTheOldFileIntact) {
    FileCredentialStore store(file());
    ASSERT_TRUE(store.store("secr", "111111").ok());
    const std::string before = content();
    test::LogCapture log;
    {
        // The 4096-byte value cannot fit in a file limited to 32 bytes, so the write fails
        // partway. The inner block ends the limit before the checks.
        test::FileSizeLimit limit(32);
        EXPECT_FALSE(store.store("secr", std::string(4096, '7')).ok());
    }
    EXPECT_EQ(content(), before);
    EXPECT_EQ(store.find("secr").value(), std::optional<std::string>("111111"));
    EXPECT_EQ(namesIn(home()), std::set<std::string>{"credentials.json"});
    EXPECT_FALSE(log.contains("7777"));
}

TEST_F(FileCredentialStoreTest, TextThatIsNotUtf8IsRefusedNotThrown) {
    FileCredentialStore store(file());
    ASSERT_TRUE(store.store("secr", "111111").ok());
    const std::string before = content();
    test::LogCapture log;
    // The byte C3 opens a two-byte UTF-8 sequence and nothing follows it, so the text cannot be
    // stored as JSON.
    EXPECT_FALSE(store.store("secr", "4567\xc3").ok());
    EXPECT_EQ(content(), before);
    EXPECT_TRUE(log.contains("not valid UTF-8"));
    EXPECT_FALSE(log.contains("4567")) << "the value is not logged";
}

TEST_F(FileCredentialStoreTest, UnreadableFileIsAFailureAndNeverOverwritten) {
    FileCredentialStore store(file());
    ASSERT_TRUE(store.store("secr", "222222").ok());
    const std::string before = content();
    // The folders are opened to everyone, so only the file's own mode stands in the way. In a
    // writable folder a rename could still replace an unreadable file, so the store itself has to
    // refuse.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    std::filesystem::permissions(home(), std::filesystem::perms::all);
    ::chmod(file().c_str(), 0);
    // One bit per outcome, so a single int carries both back: 1 | 2 = 3 means that find and store
    // both failed.
    enum : int { kFindFailed = 1, kStoreFailed = 2 };
    int result = test::runUnprivileged([&] {
        test::LogCapture log;
        FileCredentialStore other(file());
        int bits = other.find("secr").ok() ? 0 : kFindFailed;
        bits |= other.store("secr", "333333").ok() ? 0 : kStoreFailed;
        return bits;
    });
    ::chmod(file().c_str(), 0600);
    EXPECT_EQ(result, kFindFailed | kStoreFailed);
    EXPECT_EQ(content(), before);
}

TEST(MakeCredentialStoreTest, FileBackendLivesInTheHome) {
    test::TempDir dir;
    auto settings = Settings::parse("credential_store = file\n");
    ASSERT_TRUE(settings.ok());
    MemoryPreferences prefs;
    auto store = makeCredentialStore(settings.value(), dir.path(), prefs);
    ASSERT_TRUE(store->store("secr", "1").ok());
    EXPECT_TRUE(std::filesystem::exists(dir / "credentials.json"));
    EXPECT_EQ(store->lastStoredIn(), "file");
}

TEST(MemoryCredentialStoreTest, RefusalsAreFailures) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store.store("secr", "1").ok());
    store.failReads = true;
    EXPECT_FALSE(store.find("secr").ok());
    store.failWrites = true;
    EXPECT_FALSE(store.store("secr", "2").ok());
    // Reads work again, and the value from before the refused write is still there.
    store.failReads = false;
    EXPECT_EQ(store.find("secr").value(), std::optional<std::string>("1"));
}

}  // namespace
}  // namespace zel
