// Secrets at rest: the sealed form of a binding secret, the key file and its first creation, the
// start-up that seals rows stored before sealing; and the data folder: only the service's own
// files tightened, whatever the umask, and no folder that others may write.
#include "server/SecretBox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "server/DataFolder.h"
#include "tests/support/ReadFile.h"
#include "tests/support/TempDir.h"

namespace zel::server {
namespace {

// Tests of sealing, of the key file and of the data folder's modes. The box tests use keys filled
// with one byte. The file tests set modes with chmod and read them back with stat. The fixture
// puts plain rows in a SQLite store, runs prepareSecrets over it, then checks both the rows and
// the raw bytes on disk. The folder tests compare modes before and after the call. The umask
// belongs to the whole process, so a test that changes it holds a scope guard that puts it back.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    // EXPECT rather than ASSERT, because gtest's fatal checks return nothing and cannot stand in a
    // function with a value. After a failed stat the zeroed struct gives mode 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the nine permission bits only: the file type goes, and so does the sticky bit, so a
    // folder of 01777 would read as 0777 here.
    return st.st_mode & 0777;
}

// Sets the process umask for a scope.
class ScopedUmask {
public:
    // umask() hands back the mask it replaces, and that is kept for the destructor.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    // A copy would set the old mask a second time, at the end of some other scope.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// The same number always gives the same key, and two numbers give two different keys, so a test
// can name "another key" as keyOf(2).
SecretBox::Key keyOf(std::uint8_t fill) {
    SecretBox::Key key{};
    key.fill(fill);
    return key;
}

TEST(SecretBoxTest, SealedSecretOpensOnlyForItsPhoneUnderItsKey) {
    const SecretBox box(keyOf(1));
    const auto sealed = box.seal("13812345678", "K7QX2M9PZR4T");
    ASSERT_TRUE(sealed);
    // The form is told by its text alone: what starts with "gcm1:" must open or fail, as in the
    // two malformed texts below, while a text without it, such as "246810", is handed back as it
    // stands.
    EXPECT_TRUE(SecretBox::isSealed(*sealed));
    EXPECT_EQ(sealed->find("K7QX2M9PZR4T"), std::string::npos);
    EXPECT_NE(box.seal("13812345678", "K7QX2M9PZR4T"), sealed) << "a fresh nonce each time";
    EXPECT_EQ(box.open("13812345678", *sealed).value(), "K7QX2M9PZR4T");
    // Only the last digit of the phone differs, and the key is the same, so the refusal comes from
    // the phone being bound into the seal.
    EXPECT_FALSE(box.open("13812345679", *sealed)) << "copied onto another phone";
    EXPECT_FALSE(SecretBox(keyOf(2)).open("13812345678", *sealed)) << "another key";
    EXPECT_FALSE(box.open("13812345678", "gcm1:AAAA")) << "too short";
    EXPECT_FALSE(box.open("13812345678", "gcm1:not base64!"));
    EXPECT_EQ(box.open("13812345678", "246810").value(), "246810") << "a row from before";
}

// Phone, text and key are the same on both sides, so nothing but the purpose, sealCode or seal,
// can tell the two results apart.
TEST(SecretBoxTest, APendingCodeAndABindingSecretNeverOpenAsEachOther) {
    const SecretBox box(keyOf(1));
    const auto code = box.sealCode("13812345678", "K7QX2M9PZR4T");
    const auto secret = box.seal("13812345678", "K7QX2M9PZR4T");
    ASSERT_TRUE(code && secret);
    EXPECT_EQ(code->find("K7QX2M9PZR4T"), std::string::npos);
    EXPECT_EQ(box.openCode("13812345678", *code).value(), "K7QX2M9PZR4T");
    EXPECT_FALSE(box.open("13812345678", *code)) << "a code taken for a binding secret";
    EXPECT_FALSE(box.openCode("13812345678", *secret)) << "a binding secret taken for a code";
    EXPECT_FALSE(box.openCode("13812345679", *code)) << "copied onto another phone";
    EXPECT_FALSE(SecretBox(keyOf(2)).openCode("13812345678", *code)) << "another key";
}

TEST(SecretBoxTest, KeyFileIsMadeOnceWithMode0600WhateverTheUmask) {
    test::TempDir dir;
    const auto path = dir / "secret.key";
    // With no bits masked, the 0600 expected below has to come from the code that makes the file,
    // not from the umask of whoever runs the test.
    const ScopedUmask open(0);
    EXPECT_FALSE(loadSecretKey(path, false)) << "missing, and not to be made";
    auto made = loadSecretKey(path, true);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(modeOf(path), 0600u);
    const auto sealed = made->seal("p", "s");
    // Making is allowed here as well, yet the file that is there must be read and not replaced: a
    // second key could not open what the first one sealed.
    auto again = loadSecretKey(path, true);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->open("p", *sealed).value(), "s") << "the same key is read back";

    // Its group is others too: a key its group may read is refused as one everyone may read,
    // and its mode is left for its owner to mend.
    for (const mode_t loose : {0640u, 0660u, 0620u, 0610u, 0644u, 0604u, 0602u}) {
        ASSERT_EQ(::chmod(path.c_str(), loose), 0);
        const auto refused = loadSecretKey(path, false);
        ASSERT_FALSE(refused) << std::oct << loose;
        EXPECT_EQ(refused.code(), Errc::PermissionDenied) << refused.error();
        EXPECT_NE(refused.error().find("chmod 600"), std::string::npos) << refused.error();
        EXPECT_EQ(modeOf(path), loose) << "the key's mode is not changed";
    }
    // The rule concerns the bits of group and others, not equality with 0600: 0400 gives them
    // nothing and passes.
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    EXPECT_TRUE(loadSecretKey(path, false)) << "read-only for its owner is fine";

    for (const char* bad :
         {"", "abc\n", "zz00000000000000000000000000000000000000000000000000000000000000"}) {
        dir.write("bad.key", bad);
        EXPECT_FALSE(loadSecretKey(dir / "bad.key", true)) << bad;
    }
}

// Holds a store on a fresh SQLite file, filled directly by the tests with no SecretBox in between.
class PrepareSecretsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = openStore("sqlite:" + (dir_ / "z.db").string(), 1);
        ASSERT_TRUE(store) << store.error();
        store_ = std::move(store.value());
    }
    // Stores the secret exactly as given, which is the state of a row from before sealing. A
    // failed ASSERT in here leaves only this helper; the test that called it goes on.
    void bind(const std::string& phone, const std::string& secret) {
        ASSERT_TRUE(store_->updatePhone(phone, "", 0, [&](PhoneTxn& txn) {
            txn.bind = Binding{phone, secret, "d", "p", "m", "v", 100, std::nullopt};
            return true;
        }));
    }
    std::string fileText() const { return zel::test::readFileBytes(dir_ / "z.db").value_or(""); }

    // Declared before the store so that it is destroyed after it: the database is closed before
    // its folder goes.
    test::TempDir dir_;
    std::unique_ptr<Store> store_;
};

TEST_F(PrepareSecretsTest, RowsFromBeforeAreSealedAtStart) {
    bind("13800000001", "PLAINSECRET1");
    bind("13800000002", "PLAINSECRET2");
    // There is no key file yet and no row is sealed, so this call may make the key.
    // ALostOrOtherKeyStopsTheStart covers a missing key when sealed rows exist.
    auto box = prepareSecrets(dir_ / "secret.key", *store_);
    ASSERT_TRUE(box) << box.error();
    const auto rows = store_->bindings();
    ASSERT_TRUE(rows);
    for (const auto& b : rows.value()) {
        EXPECT_TRUE(SecretBox::isSealed(b.secret)) << b.phone;
        // Each row is opened with its own phone. Two phones with two secrets would show a row
        // sealed for the wrong phone or given the other one's secret.
        EXPECT_EQ(box->open(b.phone, b.secret).value(),
                  b.phone == "13800000001" ? "PLAINSECRET1" : "PLAINSECRET2");
    }
    // The next start finds the rows sealed and the key that opens them.
    ASSERT_TRUE(prepareSecrets(dir_ / "secret.key", *store_));
    // When its last connection closes, SQLite copies the WAL back into the main file, so
    // fileText(), which reads z.db alone, sees all that was written.
    store_.reset();
    const std::string text = fileText();
    EXPECT_EQ(text.find("PLAINSECRET"), std::string::npos) << "no plain secret in the file";
}

// The attack: pending codes stored in plain text stayed in the database file and its WAL. The
// start seals them in place, and the files' older pages holding them are gone afterwards (the
// freed space zeroed, the WAL copied back and truncated), while the store is still open.
TEST_F(PrepareSecretsTest, PendingCodesFromBeforeAreSealedAndScrubbedAtStart) {
    const std::vector<std::pair<std::string, std::string>> codes = {
        {"13800000001", "PLAINCODEAAA1"}, {"13800000002", "PLAINCODEBBB2"}};
    for (const auto& [key, code] : codes) {
        // The code is captured by a copy of its own because C++17 lets no lambda capture a
        // structured binding by name.
        ASSERT_TRUE(store_->updatePhone(key, "", 0, [&, code = code](PhoneTxn& txn) {
            txn.phone.code = code;
            txn.phone.codeExpires = 1000;
            return true;
        }));
    }
    bind("13800000003", "PLAINSECRET3");
    // Searches raw bytes, so text left in freed pages counts too. A file that cannot be read
    // counts as empty, which is why the text must first be found before the start is run.
    const auto filesHold = [&](const std::string& text) {
        for (const char* name : {"z.db", "z.db-wal"}) {
            if (zel::test::readFileBytes(dir_ / name).value_or("").find(text) !=
                std::string::npos) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(filesHold("PLAINCODEAAA1")) << "the attack's precondition";
    auto box = prepareSecrets(dir_ / "secret.key", *store_);
    ASSERT_TRUE(box) << box.error();
    const auto pending = store_->pendingCodes();
    ASSERT_TRUE(pending) << pending.error();
    // Two, not three: the phone that was only bound has no pending code, and sealing neither drops
    // nor adds one.
    EXPECT_EQ(pending->size(), codes.size());
    for (const auto& [key, stored] : pending.value()) {
        EXPECT_TRUE(SecretBox::isSealed(stored)) << key;
        // Looked up by phone, so the test does not depend on the order in which the store lists
        // the codes.
        const auto it = std::find_if(codes.begin(), codes.end(),
                                     [&, k = key](const auto& c) { return c.first == k; });
        ASSERT_NE(it, codes.end()) << key;
        EXPECT_EQ(box->openCode(key, stored).value(), it->second);
    }
    for (const char* plain : {"PLAINCODEAAA1", "PLAINCODEBBB2", "PLAINSECRET3"}) {
        // Unlike the test above, the store has not been closed, so the scrubbing cannot be the
        // work of SQLite's own clean-up at closing.
        EXPECT_FALSE(filesHold(plain)) << plain << " still in the files of the open store";
    }
}

TEST_F(PrepareSecretsTest, ALostOrOtherKeyStopsTheStart) {
    bind("13800000001", "PLAINSECRET1");
    ASSERT_TRUE(prepareSecrets(dir_ / "secret.key", *store_));
    // Renamed, not deleted: the last check needs the right key again.
    std::filesystem::rename(dir_ / "secret.key", dir_ / "kept.key");
    const auto lost = prepareSecrets(dir_ / "secret.key", *store_);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.code(), Errc::NotFound) << lost.error();
    // The operator reads what to do.
    EXPECT_NE(lost.error().find("restore the key file"), std::string::npos) << lost.error();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "secret.key")) << "no new key made";
    dir_.write("other.key", std::string(64, 'a'));
    // Without this the file's mode could be refused first, with PermissionDenied, and the key
    // itself would not be tried. Its 64 hex digits are well formed, so what remains is that it
    // does not open the sealed row.
    ASSERT_EQ(::chmod((dir_ / "other.key").c_str(), 0600), 0);
    const auto other = prepareSecrets(dir_ / "other.key", *store_);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.code(), Errc::WrongKey) << other.error();
    // Neither refused start changed the row, as the first key still opens it.
    EXPECT_TRUE(prepareSecrets(dir_ / "kept.key", *store_));
}

// The attack: with the database in a shared folder, even `zelserver bindings` made the folder 0700
// and every file in it 0600, other users' files included (a 0755 script lost its execute bit).
// Now only the service's own files are tightened, wherever they are, and nothing else is touched.
TEST(DataFolderTest, OnlyTheServicesOwnFilesAreTightened) {
    test::TempDir parent;
    const auto shared = parent / "shared";
    const auto data = parent / "data";
    // The folders made next get 0777 less 022, which is the 0755 checked at the end.
    const ScopedUmask usual(022);
    std::filesystem::create_directory(shared);
    std::filesystem::create_directory(data);
    // ownFiles is told the folder and three paths; the database's three side files and
    // database-made are names it has to add itself.
    const std::vector<std::filesystem::path> ours = {
        shared / "zelserver.db",     shared / "zelserver.db-wal",
        shared / "zelserver.db-shm", shared / "zelserver.db-journal",
        data / "outbox.jsonl",       data / "database-made",
        data / "secret.key"};
    // Names that merely begin like the service's own, such as zelserver.db.bak and secret.key.old,
    // would be caught by a match on prefixes. The differing modes make any change show.
    const std::vector<std::pair<std::filesystem::path, mode_t>> foreign = {
        {shared / "backup.sh", 0755},        {shared / "notes.txt", 0644},
        {shared / "group-file", 0660},       {data / "settings.ini", 0644},
        {shared / "zelserver.db.bak", 0644}, {data / "secret.key.old", 0644}};
    for (const auto& file : ours) {
        std::ofstream(file) << "x";
        // The unnamed stream has already closed the file. chmod sets the mode outright, whereas a
        // mode given at creation would be cut by the umask.
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    }
    for (const auto& [file, mode] : foreign) {
        std::ofstream(file) << "x";
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }
    ASSERT_TRUE(checkDataFolder(shared));
    ASSERT_TRUE(checkDataFolder(data));
    const auto files =
        ownFiles(data, shared / "zelserver.db", data / "outbox.jsonl", data / "secret.key");
    ASSERT_TRUE(tightenOwnFiles(files));
    for (const auto& file : ours) {
        EXPECT_EQ(modeOf(file), 0600u) << file;
    }
    for (const auto& [file, mode] : foreign) {
        EXPECT_EQ(modeOf(file), mode) << file << " is not the service's";
    }
    EXPECT_EQ(modeOf(shared), 0755u) << "a folder that is there keeps its mode";
    EXPECT_EQ(modeOf(data), 0755u);

    // A key the operator keeps elsewhere is not the service's to change (it is refused instead,
    // see loadSecretKey); one in the service's folder is its own.
    const auto elsewhere = parent / "keys" / "secret.key";
    std::filesystem::create_directory(elsewhere.parent_path());
    std::ofstream(elsewhere) << "x";
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0640), 0);
    // data / "o" is never created: a listed file that is missing is passed over and is no failure.
    ASSERT_TRUE(tightenOwnFiles(ownFiles(data, shared / "zelserver.db", data / "o", elsewhere)));
    EXPECT_EQ(modeOf(elsewhere), 0640u);
    ASSERT_TRUE(tightenOwnFiles(
        ownFiles(data, shared / "zelserver.db", data / "o", shared / "secret.key")));
    EXPECT_EQ(std::filesystem::exists(shared / "secret.key"), false) << "nothing is made";
}

TEST(DataFolderTest, AFolderOthersMayWriteIsRefusedAndLeftAsItIs) {
    test::TempDir parent;
    const auto dir = parent / "data";
    std::filesystem::create_directory(dir);
    // Each mode lets group or others write: 0720 the group alone, 0702 others alone. The sticky
    // bit of 01777 does not excuse it.
    for (const mode_t mode : {0775u, 0770u, 0757u, 0777u, 01777u, 0720u, 0702u}) {
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        const Status refused = checkDataFolder(dir);
        ASSERT_FALSE(refused) << std::oct << mode;
        EXPECT_EQ(refused.code(), Errc::PermissionDenied);
        EXPECT_NE(refused.error().find("may be written by others"), std::string::npos)
            << refused.error();
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // Compared under 07777 because modeOf would drop the sticky bit and could not check 01777.
        EXPECT_EQ(st.st_mode & 07777, mode) << "its mode is left as it is";
    }
    // Reading and entering by others is accepted, and so is 0500, where even the owner may not
    // write.
    for (const mode_t mode : {0700u, 0750u, 0755u, 0711u, 0500u}) {
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        EXPECT_TRUE(checkDataFolder(dir)) << std::oct << mode;
    }
    // Back to a mode that passes, so that the refusal below can only be about the owner.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    // Only root may give a folder away, so for other users this part is left out.
    if (::geteuid() == 0) {
        // Owned by another user, who may give themselves any mode.
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        const Status refused = checkDataFolder(dir);
        EXPECT_FALSE(refused);
        EXPECT_NE(refused.error().find("belongs to user nobody"), std::string::npos)
            << refused.error();
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    }
    parent.write("plain", "x");
    EXPECT_FALSE(checkDataFolder(parent / "plain")) << "a file is no folder";
}

TEST(DataFolderTest, AFolderItMakesIs0700WhateverTheUmask) {
    test::TempDir parent;
    // Under umask 0 a folder made the plain way would come out as 0777, open to everyone.
    const ScopedUmask open(0);
    const auto fresh = parent / "fresh" / "data";
    ASSERT_TRUE(checkDataFolder(fresh));
    EXPECT_EQ(modeOf(fresh), 0700u);
    EXPECT_EQ(modeOf(parent / "fresh"), 0700u) << "a parent it makes too";
}

// The two calls share nothing but the folder's path, so the answer has to be kept in the folder
// itself and would outlast a restart.
TEST(DataFolderTest, TheFolderRemembersTheDatabase) {
    test::TempDir dir;
    EXPECT_FALSE(databaseWasMade(dir.path()));
    ASSERT_TRUE(rememberDatabaseMade(dir.path()));
    EXPECT_TRUE(databaseWasMade(dir.path()));
}

}  // namespace
}  // namespace zel::server
