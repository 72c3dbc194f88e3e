// Which backend a token home's credential store writes to and reads from.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryStores.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

// A Secret Service stand-in the test keeps a hand on after the home store owns it.
struct SharedSecretService final : CredentialStore {
    // Keeps a reference and copies nothing, so the target must outlive every wrapper built around
    // it.
    explicit SharedSecretService(MemoryCredentialStore& target) : target_(target) {}
    Result<std::optional<std::string>> find(const std::string& name) override {
        return target_.find(name);
    }
    Status store(const std::string& name, const std::string& value) override {
        return target_.store(name, value);
    }
    // The home store may destroy the wrapper at will, yet items it wrote stay in the target, and a
    // test that flips failReads or failWrites changes the answer of the next call.
    MemoryCredentialStore& target_;
};

// Fixture with one temp folder, one preferences object and one in-memory service. Stores made in a
// test share all three, so a later store finds what an earlier one left there.
class HomeStore : public ::testing::Test {
protected:
    // Both lambdas capture the fixture by pointer, so the returned store must not outlive it.
    // busPresent is read when the store asks, not when make runs; a test has to set it before the
    // first call that may look for the bus.
    std::unique_ptr<HomeCredentialStore> make(CredentialBackend setting) {
        return std::make_unique<HomeCredentialStore>(
            setting, prefs, dir.path() / "credentials.json",
            [this] {
                // Counts each wrapper built, so a test can tell a service that was never created
                // from one that was created but left unused.
                ++secretServiceMade;
                return std::make_unique<SharedSecretService>(secretService);
            },
            [this] { return busPresent; });
    }
    // Opens the file through a separate FileCredentialStore, so the answer does not depend on
    // which backend the store under test has chosen. nullopt means the file backend holds no such
    // item.
    std::optional<std::string> inFile(const std::string& name) {
        FileCredentialStore file(dir.path() / "credentials.json");
        return file.find(name).value();
    }

    test::TempDir dir;
    MemoryPreferences prefs;
    MemoryCredentialStore secretService;
    int secretServiceMade = 0;
    bool busPresent = false;
    test::LogCapture log;
};

TEST_F(HomeStore, AutoWithoutASessionBusWritesTheFileAndNeverTouchesTheBus) {
    auto store = make(CredentialBackend::Auto);
    ASSERT_TRUE(store->store("secr", "111111").ok());
    EXPECT_EQ(store->lastStoredIn(), "file");
    EXPECT_EQ(inFile("secr"), "111111");
    EXPECT_EQ(secretServiceMade, 0);
    // One line in total, so the two checks below must both match that same line: the chosen place
    // and the reason for it are logged together.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("credential store: credentials.json")) << log.lines().front();
    EXPECT_TRUE(log.contains("no session bus"));
}

TEST_F(HomeStore, AutoWithASecretServiceOnTheBusWritesThere) {
    busPresent = true;
    auto store = make(CredentialBackend::Auto);
    ASSERT_TRUE(store->store("secr", "222222").ok());
    EXPECT_EQ(store->lastStoredIn(), "secret-service");
    EXPECT_EQ(secretService.items.at("secr"), "222222");
    // The item must be in one place only; a copy in the file would mean the store wrote both
    // backends.
    EXPECT_EQ(inFile("secr"), std::nullopt);
    EXPECT_EQ(log.count("credential store: the Secret Service"), 1u);
    // Decided once: a second write neither probes nor logs again.
    ASSERT_TRUE(store->store("secr", "333333").ok());
    // Still the single line from the first write, although the second write reached the store too.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(HomeStore, AutoWithABusThatOffersNoSecretServiceFallsBackToTheFile) {
    busPresent = true;
    // The bus is there but lookups fail, so a store that trusted the bus check alone would pick
    // the service here.
    secretService.failReads = true;
    auto store = make(CredentialBackend::Auto);
    ASSERT_TRUE(store->store("secr", "444444").ok());
    EXPECT_EQ(store->lastStoredIn(), "file");
    EXPECT_EQ(inFile("secr"), "444444");
    // The text after the colon is the error of the refused lookup, carried into the log as the
    // reason for the fallback.
    EXPECT_TRUE(log.contains("offers no Secret Service: credential store read refused"));
}

TEST_F(HomeStore, AutoWithASecretServiceThatCannotStoreWritesTheFile) {
    // The service answers lookups (so it is chosen) but refuses to keep the item.
    busPresent = true;
    // Reads still work, so this failure can show up only at the write itself, after the service
    // has been chosen.
    secretService.failWrites = true;
    auto store = make(CredentialBackend::Auto);
    ASSERT_TRUE(store->store("secr", "454545").ok());
    EXPECT_EQ(store->lastStoredIn(), "file");
    EXPECT_EQ(inFile("secr"), "454545");
    EXPECT_TRUE(secretService.items.empty());
    EXPECT_TRUE(log.contains("the Secret Service cannot store: credential store write refused"))
        << log.lines().back();
    // The log explains the fallback but must not contain the credential that was being stored.
    EXPECT_FALSE(log.contains("454545"));
    // The rest of the process writes the file without asking the service again.
    secretService.failWrites = false;
    // The service would accept the item now, so its empty map below shows that the store stayed
    // with the file and did not retry.
    ASSERT_TRUE(store->store("secr", "464646").ok());
    EXPECT_EQ(inFile("secr"), "464646");
    EXPECT_TRUE(secretService.items.empty());
}

// Falling back belongs to Auto. With the backend forced, a refused write comes back as a failure,
// nothing goes to the file, and lastStoredIn stays empty because no backend took the item.
TEST_F(HomeStore, AForcedBackendIsWrittenEvenWhenItRefuses) {
    busPresent = false;
    secretService.failWrites = true;
    auto store = make(CredentialBackend::SecretService);
    EXPECT_FALSE(store->store("secr", "555555").ok());
    EXPECT_EQ(store->lastStoredIn(), "");
    EXPECT_EQ(inFile("secr"), std::nullopt);
}

// Runs seven rows with the bus absent and present, 14 lookups in all. A recorded place wins over
// the setting; without a record the setting decides, and Auto finds the file's item first.
TEST_F(HomeStore, ReadsFollowTheRecordWhateverTheBusSays) {
    FileCredentialStore(dir.path() / "credentials.json").store("secr", "from-file").ok();
    // The same name holds a different value in each backend, so the returned text tells which one
    // was read.
    secretService.items["secr"] = "from-keyring";
    struct Row {
        const char* record;
        CredentialBackend setting;
        const char* expected;
    };
    const Row rows[] = {
        {"file", CredentialBackend::Auto, "from-file"},
        {"file", CredentialBackend::SecretService, "from-file"},
        {"secret-service", CredentialBackend::Auto, "from-keyring"},
        {"secret-service", CredentialBackend::File, "from-keyring"},
        // No record: a home bound before records were kept.
        {nullptr, CredentialBackend::Auto, "from-file"},
        {nullptr, CredentialBackend::File, "from-file"},
        {nullptr, CredentialBackend::SecretService, "from-keyring"},
    };
    for (bool bus : {false, true}) {
        busPresent = bus;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.record != nullptr ? row.record : "(none)") + " setting " +
                         credentialBackendName(row.setting) + (bus ? " bus" : " no bus"));
            // prefs is shared by all rows, so the old record has to go first. Otherwise the first
            // row without a record would inherit "secret-service" from the row before it and read
            // "from-keyring".
            prefs.values.erase(kCredentialPlaceKey);
            if (row.record != nullptr) {
                prefs.values[kCredentialPlaceKey] = std::string(row.record);
            }
            // A new store for each row, so no choice made under an earlier record or setting can
            // carry over.
            auto found = make(row.setting)->find("secr");
            ASSERT_TRUE(found.ok()) << found.error();
            EXPECT_EQ(found.value(), std::optional<std::string>(row.expected));
        }
    }
}

// busPresent stays false here, yet the lookup still reaches the service once neither a record nor
// the file has an answer.
TEST_F(HomeStore, AutoWithoutARecordOrAFileItemAsksTheSecretService) {
    secretService.items["secr"] = "from-keyring";
    EXPECT_EQ(make(CredentialBackend::Auto)->find("secr").value(),
              std::optional<std::string>("from-keyring"));
    // A keyring that cannot answer is a failure, never "no item".
    secretService.failReads = true;
    EXPECT_FALSE(make(CredentialBackend::Auto)->find("secr").ok());
}

TEST_F(HomeStore, AnUnknownRecordIsAFailure) {
    prefs.values[kCredentialPlaceKey] = std::string("floppy");
    auto found = make(CredentialBackend::Auto)->find("secr");
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.code(), Errc::Corrupt);
    // The message has to quote the unknown value, so that the user can see what the record holds.
    EXPECT_NE(found.error().find("floppy"), std::string::npos) << found.error();
    // The record comes from a file anything may have written: it is printed escaped.
    prefs.values[kCredentialPlaceKey] = std::string("\x1b]0;owned\x07");
    auto hostile = make(CredentialBackend::Auto)->find("secr");
    ASSERT_FALSE(hostile.ok());
    // A raw escape byte in the message could drive the terminal that prints it; this one would
    // start a sequence that sets the window title.
    EXPECT_EQ(hostile.error().find('\x1b'), std::string::npos) << hostile.error();
    // The doubled backslashes stand for visible text: the message spells the byte out as the four
    // characters \x1b.
    EXPECT_NE(hostile.error().find("\\x1b]0;owned\\x07"), std::string::npos) << hostile.error();
}

}  // namespace
}  // namespace zel
