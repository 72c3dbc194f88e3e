/*
 * Checks how a token's binding (phone, verification code, clock offset) is spread over two layers:
 * preferences with "sn", "time" and sometimes a legacy "secr", and a credential store with the
 * item "secr". The MemoryStore cases edit the fakes' maps directly, turn failReads or failWrites
 * on to make one layer refuse, and then look at what both layers hold. The FileStore cases build
 * the same TokenStore over JSON files in a temporary home and compare the files. Through both runs
 * one rule: a code leaves the preferences after the credential store has taken it, and a failing
 * store is not treated as an empty one.
 */
#include "core/TokenStore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/CredentialStore.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryStores.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

const std::string kCode = "482913";

// The store works on the fixture's own prefs and creds, so a test can change a map or a flag
// between two calls and the next call sees it. Both are declared before store because members are
// built in that order and destroyed in reverse. Each test gets a fresh fixture, so no flag carries
// over.
struct MemoryStore : ::testing::Test {
    MemoryPreferences prefs;
    MemoryCredentialStore creds;
    TokenStore store{prefs, creds};
    test::LogCapture log;

    // Looks at the map and not through the store, because reading the code may itself move or
    // remove this entry.
    bool legacyPresent() const { return prefs.values.count("secr") != 0; }
    // Searches for kCode alone, so a test that ends with this check has to pass that very code
    // through the store; a leak of another text such as "old" would not show here.
    void expectNoSecretLogged() const {
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find(kCode), std::string::npos) << line;
        }
    }
};

// With no phone bound, a missing item is an ordinary state: the result is ok with an empty code,
// not LostSecret, and nothing is logged.
TEST_F(MemoryStore, MissingValuesReadEmptyOrZero) {
    EXPECT_EQ(store.boundPhone(), "");
    EXPECT_EQ(store.verificationCode(), "");
    EXPECT_EQ(store.clockOffset(), 0);
    auto code = store.readVerificationCode();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(code.value(), "");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MemoryStore, ValuesRoundTrip) {
    // A lone blank has to come back as it went in: the phone is neither trimmed nor taken for
    // empty.
    store.setBoundPhone(" ");
    EXPECT_EQ(store.boundPhone(), " ");
    store.setBoundPhone("13800138000");
    EXPECT_EQ(store.boundPhone(), "13800138000");
    store.setVerificationCode(kCode);
    EXPECT_EQ(store.verificationCode(), kCode);
    EXPECT_EQ(creds.items.at("secr"), kCode);
    // Both ends of Word are included to catch a lost sign or a narrowing on the way through the
    // stored 64-bit integer.
    const Word offsets[] = {-7, 0, 3600, std::numeric_limits<Word>::min(),
                            std::numeric_limits<Word>::max()};
    for (Word offset : offsets) {
        store.setClockOffset(offset);
        EXPECT_EQ(store.clockOffset(), offset);
    }
    // The loop left the largest Word behind, so -7 is set once more before the raw preference is
    // checked. std::get throws if the entry holds another type, which also pins the stored type.
    store.setClockOffset(-7);
    EXPECT_EQ(std::get<std::int64_t>(prefs.values.at("time")), -7);
}

// No conversion takes place: a phone stored as a number does not become text, and the text "-7" is
// not parsed into an offset.
TEST_F(MemoryStore, WrongTypesReadAsMissing) {
    prefs.values["sn"] = std::int64_t{13800138000};
    prefs.values["time"] = std::string("-7");
    EXPECT_EQ(store.boundPhone(), "");
    EXPECT_EQ(store.clockOffset(), 0);
}

TEST_F(MemoryStore, LegacySecretMovesIntoTheCredentialStore) {
    prefs.values["secr"] = kCode;
    // This read performs the move: no item is found, the legacy text is returned, and by the end
    // the item exists and the preference does not.
    EXPECT_EQ(store.verificationCode(), kCode);
    EXPECT_EQ(creds.items.at("secr"), kCode);
    EXPECT_FALSE(legacyPresent());
    // The second read comes from the credential store: the preference is gone.
    creds.items["secr"] = "from-store";
    EXPECT_EQ(store.verificationCode(), "from-store");
    expectNoSecretLogged();
}

// The two texts differ, so the result shows which copy was used. Nothing is moved here, yet the
// read still clears the stale entry, and "old" must not overwrite the item.
TEST_F(MemoryStore, ItemWinsAndAStaleLegacySecretIsRemoved) {
    creds.items["secr"] = kCode;
    prefs.values["secr"] = std::string("old");
    EXPECT_EQ(store.verificationCode(), kCode);
    EXPECT_FALSE(legacyPresent());
    EXPECT_EQ(creds.items.at("secr"), kCode);
}

TEST_F(MemoryStore, RefusedMoveKeepsThePreferenceAndRetriesNextRead) {
    prefs.values["secr"] = kCode;
    // Reads still work, so the store truly reports no item and the move is tried; only the write
    // is refused. The preference is then the sole copy of the code and dropping it would lose the
    // binding.
    creds.failWrites = true;
    EXPECT_EQ(store.verificationCode(), kCode);
    EXPECT_TRUE(legacyPresent());
    EXPECT_TRUE(creds.items.empty());
    EXPECT_TRUE(log.contains("not moved to the credential store"));
    creds.failWrites = false;
    // The same object tries the move again on its next read, with no restart or reset in between.
    EXPECT_EQ(store.verificationCode(), kCode);
    EXPECT_FALSE(legacyPresent());
    EXPECT_EQ(creds.items.at("secr"), kCode);
    expectNoSecretLogged();
}

TEST_F(MemoryStore, FailingStoreIsNeverTakenForNoItem) {
    // The store holds a newer code it cannot show right now (a locked keyring, say). The legacy
    // text is returned, left in place, and nothing is written over the item.
    creds.items["secr"] = "newer";
    prefs.values["secr"] = kCode;
    // Writes stay allowed on purpose: if the failed read were taken for "no item", the move would
    // succeed and the item would turn from "newer" into 482913.
    creds.failReads = true;
    EXPECT_EQ(store.verificationCode(), kCode);
    EXPECT_TRUE(legacyPresent());
    EXPECT_EQ(creds.items.at("secr"), "newer");
    EXPECT_TRUE(log.contains("the credential store failed"));
    creds.failReads = false;
    EXPECT_EQ(store.verificationCode(), "newer");
    EXPECT_FALSE(legacyPresent());
    expectNoSecretLogged();
}

// The two readers differ on failure: verificationCode() gives an empty text, which looks like no
// code at all, while readVerificationCode() keeps the kind of error. A caller that must tell the
// two apart needs the second.
TEST_F(MemoryStore, FailingStoreWithoutLegacyCopy) {
    creds.items["secr"] = kCode;
    creds.failReads = true;
    EXPECT_EQ(store.verificationCode(), "");
    auto code = store.readVerificationCode();
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.code(), Errc::StoreRefused) << code.error();
    EXPECT_EQ(creds.items.at("secr"), kCode);
    EXPECT_FALSE(legacyPresent());
}

TEST_F(MemoryStore, ABoundPhoneWithoutItsCodeIsALostSecretAndAnEmptyCodeIsACode) {
    struct Row {
        const char* name;
        const char* phone;                // "sn"; nullptr: none
        // An engaged optional holding "" is an item with an empty code, which is not the same as
        // nullopt, no item at all.
        std::optional<std::string> item;  // "secr" in the credential store
        std::optional<std::string> code;  // what the read gives; nullopt: LostSecret
    };
    const Row rows[] = {
        {"unbound, no item", nullptr, std::nullopt, ""},
        {"unbound, empty phone", "", std::nullopt, ""},
        {"bound, no item", "13800138000", std::nullopt, std::nullopt},
        {"bound, stored empty code", "13800138000", "", ""},
        {"bound, stored code", "13800138000", kCode, kCode},
    };
    // The rows share one fixture, so both maps are emptied first; otherwise a phone from one row
    // would turn a later unbound row into a bound one.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        prefs.values.clear();
        creds.items.clear();
        if (row.phone != nullptr) {
            prefs.values["sn"] = std::string(row.phone);
        }
        if (row.item) {
            creds.items["secr"] = *row.item;
        }
        auto code = store.readVerificationCode();
        if (row.code) {
            ASSERT_TRUE(code.ok()) << code.error();
            EXPECT_EQ(code.value(), *row.code);
        } else {
            ASSERT_FALSE(code.ok());
            EXPECT_EQ(code.code(), Errc::LostSecret);
            // The message has to ask the user to bind the phone again, not merely report a missing
            // item.
            EXPECT_NE(code.error().find("请重新绑定手机"), std::string::npos) << code.error();
        }
    }
    // A store that cannot be read is that failure, never a lost secret.
    prefs.values["sn"] = std::string("13800138000");
    // Phone and items are as in the row "bound, no item"; the failReads flag alone turns
    // LostSecret into StoreRefused.
    creds.items.clear();
    creds.failReads = true;
    auto unreadable = store.readVerificationCode();
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.code(), Errc::StoreRefused);
}

TEST_F(MemoryStore, WriteStoresThenRemovesTheLegacySecret) {
    prefs.values["secr"] = std::string("old");
    store.setVerificationCode(kCode);
    EXPECT_EQ(creds.items.at("secr"), kCode);
    EXPECT_FALSE(legacyPresent());
}

// Together with the test above this fixes the order of a write: the item goes first, and the
// legacy entry is removed once that has succeeded. In the other order a refused write would leave
// no code anywhere.
TEST_F(MemoryStore, RefusedWriteLeavesThePreferenceAsItWas) {
    prefs.values["secr"] = std::string("old");
    creds.failWrites = true;
    store.setVerificationCode(kCode);
    EXPECT_TRUE(creds.items.empty());
    EXPECT_EQ(std::get<std::string>(prefs.values.at("secr")), "old");
    EXPECT_TRUE(log.contains("verification code was not saved"));
    expectNoSecretLogged();
}

TEST_F(MemoryStore, PreferenceThatCannotBeRemovedIsRemovedLater) {
    prefs.values["secr"] = kCode;
    // The credential store accepts the code but the preferences refuse the removal, so two equal
    // copies exist for a while. That is harmless to the result, since the item wins, and the next
    // read removes the leftover.
    prefs.failWrites = true;
    EXPECT_EQ(store.verificationCode(), kCode);
    EXPECT_EQ(creds.items.at("secr"), kCode);
    EXPECT_TRUE(legacyPresent());
    prefs.failWrites = false;
    EXPECT_EQ(store.verificationCode(), kCode);
    EXPECT_FALSE(legacyPresent());
}

TEST_F(MemoryStore, LegacySecretOfAnotherTypeIsNotMoved) {
    // The same digits as kCode but stored as an integer: it reads as no code and is not turned
    // into an item.
    prefs.values["secr"] = std::int64_t{482913};
    EXPECT_EQ(store.verificationCode(), "");
    EXPECT_TRUE(creds.items.empty());
}

TEST_F(MemoryStore, FailedPreferenceWritesAreLogged) {
    prefs.failWrites = true;
    store.setBoundPhone("13800138000");
    store.setClockOffset(5);
    // After a refused write the getters give the stored state, not the values just passed in, so
    // nothing is remembered outside the preferences.
    EXPECT_EQ(store.boundPhone(), "");
    EXPECT_EQ(store.clockOffset(), 0);
    EXPECT_TRUE(log.contains("phone number was not saved"));
    EXPECT_TRUE(log.contains("clock offset was not saved"));
}

// An accepted activation's binding, stored whole or not at all.
TEST_F(MemoryStore, BindingReplacesPhoneAndCodeAndDropsTheLegacySecret) {
    prefs.values["sn"] = std::string("13800000001");
    prefs.values["secr"] = std::string("111111");
    // The legacy "111111" has to go together with the old phone, or it could later be read as the
    // code of the new one.
    ASSERT_TRUE(store.storeBinding("13800000002", kCode).ok());
    EXPECT_EQ(store.boundPhone(), "13800000002");
    EXPECT_EQ(creds.items.at("secr"), kCode);
    EXPECT_FALSE(legacyPresent());
    EXPECT_EQ(store.verificationCode(), kCode);
    expectNoSecretLogged();
}

TEST_F(MemoryStore, BindingRefusedByTheCredentialStoreChangesNothing) {
    // The case that used to bind the new phone to the old secret: the legacy "secr" outlived
    // the refused write and was read back as the code.
    prefs.values["sn"] = std::string("13800000001");
    prefs.values["secr"] = std::string("111111");
    // The preferences would accept a write here, so the phone staying at 13800000001 shows that a
    // refused code holds back the new phone too.
    creds.failWrites = true;
    const Status saved = store.storeBinding("13800000002", "222222");
    ASSERT_FALSE(saved.ok());
    // The credential store's own kind of failure, not the preferences'.
    EXPECT_EQ(saved.code(), Errc::StoreRefused) << saved.error();
    EXPECT_EQ(store.boundPhone(), "13800000001");
    EXPECT_EQ(std::get<std::string>(prefs.values.at("secr")), "111111");
    EXPECT_TRUE(creds.items.empty());
    // With writes allowed again, the read moves the earlier code, which still belongs to the
    // earlier phone: 13800000001 with 111111.
    creds.failWrites = false;
    EXPECT_EQ(store.verificationCode(), "111111");
}

TEST_F(MemoryStore, BindingRefusedByThePreferencesPutsTheEarlierCodeBack) {
    struct Row {
        const char* name;
        bool earlierInStore;  // else a legacy preference
    };
    for (const Row row : {Row{"item", true}, Row{"legacy", false}}) {
        SCOPED_TRACE(row.name);
        prefs.values.clear();
        creds.items.clear();
        prefs.values["sn"] = std::string("13800000001");
        // The earlier code can live in either place, and undoing differs. As an item, 111111 has
        // to be written back over 222222. As a legacy preference it is still there, but a leftover
        // item 222222 would win over it on the next read, so that item must not stay.
        if (row.earlierInStore) {
            creds.items["secr"] = "111111";
        } else {
            prefs.values["secr"] = std::string("111111");
        }
        prefs.failWrites = true;
        const Status saved = store.storeBinding("13800000002", "222222");
        // Turned off before the reads, because in the legacy row reading the code also moves it,
        // and that needs preferences that can be written.
        prefs.failWrites = false;
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.code(), Errc::FileIo) << saved.error();
        EXPECT_EQ(store.boundPhone(), "13800000001");
        EXPECT_EQ(store.verificationCode(), "111111");
    }
}

TEST_F(MemoryStore, BindingOverAStoreThatCannotBeReadStillStoresWhole) {
    // The earlier code cannot be fetched, so there would be nothing to put back if a later step
    // failed. Both layers accept writes, though, and the binding must go through all the same.
    creds.failReads = true;
    prefs.values["sn"] = std::string("13800000001");
    ASSERT_TRUE(store.storeBinding("13800000002", kCode).ok());
    creds.failReads = false;
    EXPECT_EQ(store.boundPhone(), "13800000002");
    EXPECT_EQ(store.verificationCode(), kCode);
}

TEST_F(MemoryStore, CurrentIsOverThePlatform) {
    Platform p;
    // Plain pointers to the fixture's members, which outlive the locals p and scoped. The
    // fixture's store uses the same two objects, so it reads back what current() wrote.
    p.preferences = &prefs;
    p.credentials = &creds;
    ScopedPlatform scoped(p);
    TokenStore::current().setBoundPhone("13800138000");
    TokenStore::current().setVerificationCode(kCode);
    EXPECT_EQ(store.boundPhone(), "13800138000");
    EXPECT_EQ(store.verificationCode(), kCode);
}

// The real files of a token home.
struct FileStore : ::testing::Test {
    // No stores are kept in this fixture: a test prepares its files first and builds the stores
    // afterwards, sometimes twice, so that the second set has to read from disk.
    test::TempDir home;
    test::LogCapture log;
    std::filesystem::path prefsFile() const { return home / "preferences.json"; }
    std::filesystem::path credsFile() const { return home / "credentials.json"; }
};

TEST_F(FileStore, BindingRecordsTheCredentialStoreItWasWrittenTo) {
    home.write("preferences.json", R"({"sn": "13800000001", "secr": "111111", "time": 5})");
    JsonFilePreferences prefs(prefsFile());
    // No session bus: the Secret Service cannot answer, and the new code goes to the file.
    HomeCredentialStore creds(
        CredentialBackend::Auto, prefs, credsFile(),
        [] {
            // Refuses reads as well as writes, so the fallback is tested against a service that
            // fails and not one that is merely empty.
            auto unreachable = std::make_unique<MemoryCredentialStore>();
            unreachable->failReads = unreachable->failWrites = true;
            return unreachable;
        },
        [] { return false; });
    TokenStore store(prefs, creds);
    ASSERT_TRUE(store.storeBinding("13800000002", "222222").ok());
    // One write of the preferences: phone, record and the legacy entry gone; the rest kept.
    EXPECT_EQ(nlohmann::json::parse(home.read("preferences.json")),
              nlohmann::json::parse(R"({"sn": "13800000002", "secr_store": "file", "time": 5})"));
    // Both sides are parsed, so key order and white space in the file do not matter, while an
    // extra key would fail the comparison.
    EXPECT_EQ(nlohmann::json::parse(home.read("credentials.json")),
              nlohmann::json::parse(R"({"secr": "222222"})"));
    EXPECT_EQ(store.verificationCode(), "222222");
}

TEST_F(FileStore, ABindingWhoseCredentialFileIsGoneIsBroken) {
    JsonFilePreferences prefs(prefsFile());
    HomeCredentialStore creds(
        CredentialBackend::File, prefs, credsFile(),
        [] { return std::make_unique<MemoryCredentialStore>(); }, [] { return false; });
    TokenStore store(prefs, creds);
    ASSERT_TRUE(store.storeBinding("13800000002", "").ok());
    // A stored empty code is a code.
    auto empty = store.readVerificationCode();
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty.value(), "");
    // A restore that missed credentials.json.
    std::filesystem::remove(credsFile());
    // The same store object notices the loss, so it does not answer from the code it read a moment
    // ago. The phone is still in the preferences, which makes the missing item a lost secret.
    auto lost = store.readVerificationCode();
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.code(), Errc::LostSecret);
    EXPECT_NE(lost.error().find("credentials.json"), std::string::npos) << lost.error();
    EXPECT_TRUE(log.contains("missing from credentials.json"));
    // And the same for a file left without the item.
    home.write("credentials.json", "{}");
    // An empty object is valid JSON and a readable store; only the item is missing.
    EXPECT_EQ(store.readVerificationCode().code(), Errc::LostSecret);
}

TEST_F(FileStore, LegacySecretMovesBetweenFiles) {
    home.write("preferences.json", R"({"sn": "13800138000", "secr": "482913", "time": -7})");
    {
        JsonFilePreferences prefs(prefsFile());
        FileCredentialStore creds(credsFile());
        TokenStore store(prefs, creds);
        EXPECT_EQ(store.boundPhone(), "13800138000");
        EXPECT_EQ(store.clockOffset(), -7);
        EXPECT_EQ(store.verificationCode(), kCode);
    }
    // Searching for the bare word "secr" also rules out a "secr_store" record.
    EXPECT_EQ(home.read("preferences.json").find("secr"), std::string::npos);
    EXPECT_NE(home.read("credentials.json").find(kCode), std::string::npos);
    JsonFilePreferences prefs(prefsFile());
    FileCredentialStore creds(credsFile());
    TokenStore store(prefs, creds);
    EXPECT_EQ(store.verificationCode(), kCode);
    EXPECT_EQ(store.clockOffset(), -7);
}

TEST_F(FileStore, OffsetRoundTripsThroughTheFile) {
    {
        JsonFilePreferences prefs(prefsFile());
        MemoryCredentialStore creds;
        // The writer and its preferences are gone before the second pair is built, so -7 can only
        // come from the file.
        TokenStore(prefs, creds).setClockOffset(-7);
    }
    JsonFilePreferences prefs(prefsFile());
    MemoryCredentialStore creds;
    EXPECT_EQ(TokenStore(prefs, creds).clockOffset(), -7);
}

TEST_F(FileStore, WrongJsonTypesReadAsMissing) {
    // Each row gives both keys a type that does not fit, among them true, which must not be read
    // as the offset 1.
    const char* files[] = {
        R"({"sn": 13800138000, "time": "-7"})",
        R"({"sn": null, "time": true})",
        R"({"sn": ["1"], "time": {"v": 1}})",
    };
    for (const char* text : files) {
        home.write("preferences.json", text);
        JsonFilePreferences prefs(prefsFile());
        MemoryCredentialStore creds;
        TokenStore store(prefs, creds);
        EXPECT_EQ(store.boundPhone(), "") << text;
        EXPECT_EQ(store.clockOffset(), 0) << text;
    }
}

TEST_F(FileStore, CorruptPreferencesReadEmptyAndAreKeptAside) {
    // Cut off in the middle of a string. The "sn" entry before the cut is complete, but it is not
    // salvaged: the whole file counts as unreadable.
    const std::string corrupt = R"({"sn": "13800138000", "secr": "48)";
    home.write("preferences.json", corrupt);
    JsonFilePreferences prefs(prefsFile());
    MemoryCredentialStore creds;
    TokenStore store(prefs, creds);
    EXPECT_EQ(store.boundPhone(), "");
    EXPECT_EQ(store.clockOffset(), 0);
    bool keptAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 is a prefix test; the rest of the name is left open. The copy must
        // hold the same bytes as the broken file.
        if (name.rfind("preferences.json.corrupt-", 0) == 0) {
            keptAside = home.read(name) == corrupt;
        }
    }
    EXPECT_TRUE(keptAside);
    // A later write starts a fresh file and does not touch the copy kept aside.
    store.setBoundPhone("13800138000");
    EXPECT_EQ(store.boundPhone(), "13800138000");
}

TEST_F(FileStore, UnreadableCredentialFileIsNoReasonToMigrate) {
    home.write("preferences.json", R"({"sn": "13800138000", "secr": "482913"})");
    // A directory in the file's place makes reading fail whatever rights the test runs with, which
    // removed permissions would not do for root.
    std::filesystem::create_directory(credsFile());  // cannot be read as a file
    JsonFilePreferences prefs(prefsFile());
    FileCredentialStore creds(credsFile());
    TokenStore store(prefs, creds);
    EXPECT_EQ(store.verificationCode(), kCode);
    EXPECT_NE(home.read("preferences.json").find("secr"), std::string::npos);
    // The directory has to survive as well: the store must not replace what it could not read.
    EXPECT_TRUE(std::filesystem::is_directory(credsFile()));
    EXPECT_TRUE(log.contains("the credential store failed"));
}

}  // namespace
}  // namespace zel
