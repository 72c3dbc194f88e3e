// The SQLite backend of the store: schema migrations, the replay cache, step and failure
// bookkeeping. (The PostgreSQL backend runs the same flows in the end-to-end test.)
#include "server/store/Store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <tuple>

#include "server/store/StoreSql.h"
#include "tests/support/TempDir.h"

namespace zel::server {
namespace {

// Runs the store on a real SQLite file in a temporary directory and checks what its calls leave
// behind, either through further calls or by reading the file with raw SQL. SetUp opens a store
// for each test, and bind and lockKey bring rows into a wanted state through updatePhone, the same
// transaction call the tests use directly. Times are plain integers handed in by the test, so
// expiry and lockouts are stepped through without waiting. Tests of old schemas or reopening
// release store_ first, then open a store of their own.
class SqliteStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = openStore(url(), 2);
        ASSERT_TRUE(store) << store.error();
        // A failed assertion above leaves store_ null, but GoogleTest doesn't run a test body
        // after a fatal failure in SetUp, so tests may use it unchecked.
        store_ = std::move(store.value());
    }
    std::string url() const { return "sqlite:" + (dir_ / "data" / "z.db").string(); }

    // One integer read straight from the file, past the store.
    std::int64_t scalar(const char* sql) const {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((dir_ / "data" / "z.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
        // Stays -1 when the statement can't be prepared or gives no row. The counts and sums
        // compared here are zero or more, so a failed read can't pass for a result.
        std::int64_t value = -1;
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt, 0);
        }
        // The statement has to go first: sqlite3_close refuses with SQLITE_BUSY while one is
        // unfinalized and would leave the connection open.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return value;
    }

    // A binding of `phone`, made under its key as an activation makes it.
    void bind(const std::string& phone, const std::string& key, const std::string& secret) {
        // True from the callback keeps the changes made to txn, false drops them. The empty string
        // and 0 stand where other tests pass a client address and a day for the send counts, which
        // don't matter here.
        ASSERT_TRUE(store_->updatePhone(key, "", 0, [&](PhoneTxn& txn) {
            // The phone is kept as spelled while the key identifies it, so several spellings can
            // be bound under one key. The 100 is the time of binding, which decides between
            // spellings when none matches exactly.
            txn.bind = Binding{phone, secret, "d", "p", "m", "v", 100, std::nullopt};
            return true;
        }));
    }

    // Sets the activation's lock fields only; the verification's are driven through
    // countVerifyFailure. Lockouts are fixed at 2, so a test that passes 3 failures later expects
    // failures + lockouts to be 5.
    void lockKey(const std::string& key, std::int64_t until, std::int64_t failures) {
        ASSERT_TRUE(store_->updatePhone(key, "", 0, [&](PhoneTxn& txn) {
            txn.phone.lockedUntil = until;
            txn.phone.failures = failures;
            txn.phone.lockouts = 2;
            return true;
        }));
    }

    // Declared before store_ so that it is destroyed after it: members go in reverse order, and
    // the store must let go of its file before the directory object does.
    test::TempDir dir_;
    std::unique_ptr<Store> store_;
};

// The network a client's sends also count in: a host holds a /24 of IPv4 or a /64 of IPv6 as
// easily as one address.
TEST(SendNetworkTest, SlashTwentyFourAndSlashSixtyFour) {
    // A mapped IPv4 address must count in its IPv4 network; cut as IPv6 it would fall into ::/64,
    // together with ::1. Text that isn't a complete address gives an empty network.
    const std::pair<const char*, const char*> rows[] = {
        {"198.51.100.7", "198.51.100.0/24"},
        {"198.51.100.255", "198.51.100.0/24"},
        {"::ffff:198.51.100.7", "198.51.100.0/24"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"unknown", ""},
        {"198.51.100", ""},
        {"", ""},
    };
    for (const auto& [client, network] : rows) {
        EXPECT_EQ(sendNetwork(client), network) << client;
    }
}

TEST_F(SqliteStoreTest, MigratesOnceToTheCurrentVersion) {
    // Versions count from 1 with one row per migration, so the highest version and the number of
    // rows both equal the size of the list. A skipped or repeated migration would make them
    // differ.
    const auto latest = static_cast<std::int64_t>(sql::kMigrations.size());
    EXPECT_EQ(scalar("SELECT MAX(version) FROM schema_version"), latest);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM schema_version"), latest);
    // The second opening finds every version recorded and must add no row.
    store_.reset();
    auto again = openStore(url(), 1);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM schema_version"), latest);
}

TEST_F(SqliteStoreTest, FileIsInWalMode) {
    // WAL is a property kept in the database file, unlike the other journal modes, so a fresh
    // connection that sets nothing still reports it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "data" / "z.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The text belongs to the statement and is valid only until it is stepped or finalized, so it
    // is compared before the cleanup.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(SqliteStoreTest, ReplayCacheRemembersUntilExpiry) {
    // The monotonic clock runs with the wall clock here.
    const auto at = [](std::int64_t now) { return MonotonicTime{"boot:a", now - 500}; };
    // The arguments are the signature, its expiry, the wall time and the monotonic time. True
    // means it was not known and is now stored, false that it is a replay.
    EXPECT_TRUE(store_->rememberSignature("s1", 1000, 700, at(700)).value());
    EXPECT_FALSE(store_->rememberSignature("s1", 1000, 900, at(900)).value());
    EXPECT_FALSE(store_->rememberSignature("s1", 1000, 1000, at(1000)).value())
        << "expires is inclusive";
    // Remembering a new signature also prunes the outdated ones, so this call is what removes s1.
    // Wall 1001 is monotonic 501, past the end on both clocks.
    EXPECT_TRUE(store_->rememberSignature("s2", 1500, 1001, at(1001)).value());
    // At 1001 the row of s1 had passed its time and was pruned.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM seen_signatures"), 1);
    EXPECT_TRUE(store_->rememberSignature("s1", 1600, 1002, at(1002)).value());
}

TEST_F(SqliteStoreTest, ReplayCacheAgesOnTheMonotonicClockOfItsMachine) {
    // Written at wall 1000 and monotonic 50, each row's time is up at wall 1300.
    ASSERT_TRUE(store_->rememberSignature("here", 1300, 1000, {"boot:a", 50}).value());
    // A monotonic reading means something only within the boot that made it. 9000 can't be
    // compared with the readings of boot:a, and the empty name below stands for having no such
    // clock.
    ASSERT_TRUE(store_->rememberSignature("there", 1300, 1000, {"boot:b", 9000}).value());
    ASSERT_TRUE(store_->rememberSignature("before", 1300, 1000, {"", 0}).value());
    // The wall clock steps an hour ahead 10 s later: by its own time every row is up, but this
    // machine's monotonic clock says the row it wrote has 290 s to go.
    ASSERT_TRUE(store_->rememberSignature("ahead", 4900, 4610, {"boot:a", 60}).value());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM seen_signatures WHERE sign IN ('here', 'ahead')"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM seen_signatures"), 2)
        << "rows of another machine's clock, or of none, age on the wall clock alone";
    // Set right again (a step back of an hour) 54 s on: the copy is still a replay.
    EXPECT_FALSE(store_->rememberSignature("here", 1364, 1064, {"boot:a", 114}).value());
    // Once both clocks say so, the row goes.
    ASSERT_TRUE(store_->rememberSignature("later", 1700, 1400, {"boot:a", 451}).value());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM seen_signatures WHERE sign = 'here'"), 0);
}

TEST_F(SqliteStoreTest, StepsAheadAreCountedAndResetByKeyOrAll) {
    bind("+86 138", "138", "1");
    bind("139", "139", "2");
    bind("137", "137", "3");
    // The steps are chosen around the limit of 1000 used below: 2000 and 1500 lie ahead of it, 900
    // does not.
    ASSERT_TRUE(store_->acceptStep("+86 138", "138", 2000, 100, {}).value());
    ASSERT_TRUE(store_->acceptStep("139", "139", 1500, 100, {}).value());
    ASSERT_TRUE(store_->acceptStep("137", "137", 900, 100, {}).value());
    const auto ahead = store_->stepsAhead(1000);
    ASSERT_TRUE(ahead) << ahead.error();
    EXPECT_EQ(ahead->bindings, 2u);
    EXPECT_EQ(ahead->newestStep, 2000);
    // The comparison is strict: a binding whose last step equals the limit isn't ahead.
    EXPECT_EQ(store_->stepsAhead(2000).value().bindings, 0u);

    // A last step beyond 1000 is set back to 998 and the number of changed bindings is returned.
    // Bindings are picked by key here, so 138 finds the one spelled +86 138.
    EXPECT_EQ(store_->resetSteps("138", 1000, 998, {}).value(), 1u) << "one key";
    EXPECT_EQ(store_->resetSteps("137", 1000, 998, {}).value(), 0u) << "not ahead: left alone";
    EXPECT_EQ(store_->stepsAhead(1000).value().bindings, 1u);
    // An empty key means all bindings, but only 139 with its 1500 is still ahead, since 138 was
    // reset two calls earlier.
    EXPECT_EQ(store_->resetSteps("", 1000, 998, {}).value(), 1u) << "every binding";
    EXPECT_EQ(store_->stepsAhead(1000).value().bindings, 0u);
    EXPECT_EQ(store_->verifyState("+86 138", "138").value()->lastStep, 998);
    // Still 900, not 998: raising a step that wasn't ahead would make the steps between them
    // unusable.
    EXPECT_EQ(store_->verifyState("137", "137").value()->lastStep, 900);
}

TEST_F(SqliteStoreTest, AcceptStepOnlyMovesForwardAndNotWhileLocked) {
    bind("+86 138", "138", "111111");
    EXPECT_TRUE(store_->acceptStep("+86 138", "138", 10, 100, {}).value());
    // The same step again is refused as well as a lower one, so one accepted step can't serve
    // twice.
    EXPECT_FALSE(store_->acceptStep("+86 138", "138", 10, 100, {}).value());
    EXPECT_FALSE(store_->acceptStep("+86 138", "138", 9, 100, {}).value());
    EXPECT_TRUE(store_->acceptStep("+86 138", "138", 11, 100, {}).value());
    // A phone without a binding is an ordinary refusal, not an error: value() holds false.
    EXPECT_FALSE(store_->acceptStep("unbound", "unbound", 11, 100, {}).value());
    const auto state = store_->verifyState("+86 138", "138").value();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->lastStep, 11);
    EXPECT_EQ(state->secret, "111111");
    lockKey("138", 5000, 3);
    EXPECT_EQ(store_->verifyState("+86 138", "138").value()->lockedUntil, 0)
        << "the activation's lock is not the verification's";
    // Accepted at time 100 although the key's activation is locked until 5000; the two lockouts
    // are independent.
    EXPECT_TRUE(store_->acceptStep("+86 138", "138", 12, 100, {}).value());
    // With a threshold of 1 this single failure locks at once: counted at 100 for 100 s, it holds
    // until 200.
    const auto failure = store_->countVerifyFailure("138", 100, LockoutPolicy{1, 100, 3600}, {});
    ASSERT_TRUE(failure && failure->lockedNow);
    EXPECT_EQ(store_->verifyState("+86 138", "138").value()->lockedUntil, 200);
    // The step itself is new, so only the lock can refuse it. The refusal must not record 13
    // either, or the same step could not pass at 200, the first second after the lock.
    EXPECT_FALSE(store_->acceptStep("+86 138", "138", 13, 199, {}).value()) << "locked";
    EXPECT_TRUE(store_->acceptStep("+86 138", "138", 13, 200, {}).value()) << "lock over";
    // None of the three columns goes below zero, so a sum of 0 shows that each was cleared.
    EXPECT_EQ(scalar("SELECT verify_failures + verify_lockouts + verify_locked_until FROM phones "
                     "WHERE phone = '138'"),
              0)
        << "an accepted step clears the key's verification lockout";
    EXPECT_EQ(scalar("SELECT failures + lockouts FROM phones WHERE phone = '138'"), 5)
        << "and not the activation's";
}

TEST_F(SqliteStoreTest, UnlockClearsTheKey) {
    lockKey("138", 1000, 4);
    // Adds a verification lock to the activation lock on the same key, so that unlock has both
    // kinds to clear.
    ASSERT_TRUE(store_->countVerifyFailure("138", 100, LockoutPolicy{1, 100, 3600}, {}));
    EXPECT_TRUE(store_->unlock("138", {}).value());
    // The query needs no WHERE as 138 is the only key so far. A result of 0 rather than -1 also
    // shows that the row was cleared and not deleted.
    EXPECT_EQ(scalar("SELECT locked_until + failures + lockouts + verify_locked_until + "
                     "verify_failures + verify_lockouts FROM phones"),
              0);
    // A key without a row gives false, which tells a caller that there was nothing to unlock.
    EXPECT_FALSE(store_->unlock("never-seen", {}).value());
}

TEST_F(SqliteStoreTest, PruneDropsIdleUnlockedRowsOnly) {
    for (const auto& [key, seen, until] :
         {std::tuple{"idle", 10, 0}, std::tuple{"recent", 500, 0}, std::tuple{"locked", 10, 900}}) {
        // The init captures copy the loop's structured bindings, which a C++17 lambda can't
        // capture by name.
        ASSERT_TRUE(store_->updatePhone(key, "", 0, [&, seen = seen, until = until](PhoneTxn& txn) {
            txn.phone.lastSeen = seen;
            txn.phone.lockedUntil = until;
            return true;
        }));
    }
    // A verification locked until 900 (a failure counted at 10, the lock 890 s).
    ASSERT_TRUE(store_->countVerifyFailure("verify-locked", 10, LockoutPolicy{1, 890, 890}, {}));
    // The arguments are the cutoff for last use and the current time. Idle was seen at 10, before
    // 100, and has no lock; recent was seen after the cutoff; the other two are locked until 900,
    // later than 800.
    ASSERT_TRUE(store_->prunePhones(100, 800));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM phones WHERE phone = 'idle'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM phones WHERE phone IN ('recent', 'locked', "
                     "'verify-locked')"),
              3);
    // A lock until 900 is over at 900 itself, so both rows now count as idle.
    ASSERT_TRUE(store_->prunePhones(100, 900));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM phones WHERE phone IN ('locked', 'verify-locked')"), 0)
        << "their locks are over";
}

TEST_F(SqliteStoreTest, MigrationKeepsAnEarlierLockUntilUnlocked) {
    store_.reset();
    test::TempDir old;
    const auto path = (old / "v1.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Appended piece by piece: GCC 12 at -O3 takes a chain of + here for an overflow.
    std::string script(sql::kCreateVersionTable);
    // The version table's statement comes without its semicolon and needs one before more SQL is
    // appended.
    script += ";";
    script += sql::kMigrations[0];
    // Version 1 has to be recorded by hand, or openStore would take the file for a new one and run
    // the first migration over tables that exist.
    script +=
        "INSERT INTO schema_version VALUES (1);"
        "INSERT INTO phones (phone, failures, locked) VALUES ('138', 10, 1);";
    ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto store = openStore("sqlite:" + path, 1);
    ASSERT_TRUE(store) << store.error();
    bool locked = false;
    ASSERT_TRUE(store.value()->updatePhone("138", "", 0, [&](PhoneTxn& txn) {
        // The old flag had no end, so the migration has to turn it into an end far in the future
        // for the phone to stay locked.
        locked = txn.phone.lockedUntil > 4000000000;
        // The transaction is used only to read, so nothing is to be written.
        return false;
    }));
    EXPECT_TRUE(locked);
    // It locked the verification too, and still does, now counted apart.
    const auto failure = store.value()->countVerifyFailure("138", 1000, LockoutPolicy{}, {});
    ASSERT_TRUE(failure) << failure.error();
    // While a lock holds, a further failure is refused without being counted.
    EXPECT_FALSE(failure->counted);
    EXPECT_GT(failure->lockedUntil, 4000000000);
}

// The trail written before verifications were chained (they were in the index by phone) is
// chained by the migration: a key's verifications are all found after it, before new ones.
TEST_F(SqliteStoreTest, MigrationChainsTheVerificationsAlreadyInTheTrail) {
    store_.reset();
    test::TempDir old;
    const auto path = (old / "old.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string script(sql::kCreateVersionTable);
    script += ";";
    // Stops one short of the end, so that opening the store has just the last migration to run,
    // over rows that are already there.
    for (std::size_t n = 0; n + 1 < sql::kMigrations.size(); ++n) {
        std::string migration(sql::kMigrations[n]);
        // The migration text is shared with PostgreSQL, whose BIGSERIAL means nothing to SQLite;
        // an INTEGER primary key numbers its rows there. The 9 is the length of the word replaced,
        // and the loop ends because the replacement doesn't contain it.
        for (auto at = migration.find("BIGSERIAL"); at != std::string::npos;
             at = migration.find("BIGSERIAL")) {
            migration.replace(at, 9, "INTEGER");
        }
        script += migration;
        script += "INSERT INTO schema_version VALUES (" + std::to_string(n + 1) + ");";
    }
    // Guards the choice above: if a migration for both backends is added at the end, the last one
    // is no longer the one under test and this fails first.
    ASSERT_TRUE(sql::kMigrations.back().starts_with(sql::kSqliteOnly));
    // Key 138 has verifications under two spellings with an event of another kind between them,
    // and 139 has one in the middle. The chain must therefore follow the key, not the text or the
    // neighbouring row.
    script +=
        "INSERT INTO bindings (phone, secret, device, platform, model, version, bound_at, "
        "phone_key) VALUES ('+86 138', 's', 'd', 'p', 'm', 'v', 0, '138'), "
        "('139', 's', 'd', 'p', 'm', 'v', 0, '139');"
        "INSERT INTO audit (at, event, phone, phone_key, client, key_id, user_name, device, "
        "platform, model, version) VALUES "
        "(100, 'verify-ok', '0086-138', '138', '', '', '', '', '', '', ''),"
        "(150, 'unbound', '0086-138', '138', '', '', '', '', '', '', ''),"
        "(200, 'verify-ok', '+86 138', '138', '', '', '', '', '', '', ''),"
        "(250, 'verify-ok', '139', '139', '', '', '', '', '', '', ''),"
        "(300, 'verify-ok', '+86 138', '138', '', '', '', '', '', '', '');";
    ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    auto store = openStore("sqlite:" + path, 1);
    ASSERT_TRUE(store) << store.error();
    ServerEvent ok;
    ok.time = 400;
    ok.phone = "+86 138";
    ok.key = "138";
    // An accepted step also writes the given event to the trail, which makes this the first
    // verification added after the migration.
    ASSERT_TRUE(store.value()->acceptStep("+86 138", "138", 9, 400, ok).value());
    const auto timesOf = [&](const std::string& key) {
        std::vector<std::int64_t> times;
        // EXPECT rather than ASSERT, as the lambda returns a value and a fatal assertion can only
        // be used in a function returning void.
        EXPECT_TRUE(store.value()->readEvents(
            0, key, [&](const ServerEvent& e) { times.push_back(e.time); }));
        return times;
    };
    EXPECT_EQ(timesOf("138"), (std::vector<std::int64_t>{100, 150, 200, 300, 400}));
    EXPECT_EQ(timesOf("139"), (std::vector<std::int64_t>{250}));
}

TEST_F(SqliteStoreTest, RefusedChangeWritesNothing) {
    // A refusal by the callback isn't an error: the call succeeds, yet neither the phone's row nor
    // the client's count is stored.
    ASSERT_TRUE(store_->updatePhone("p", "10.0.0.1", 7, [](PhoneTxn& txn) {
        txn.phone.code = "123456";
        txn.client.sends = 5;
        return false;
    }));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM phones"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM client_sends"), 0);
    ASSERT_TRUE(store_->updatePhone("p", "10.0.0.1", 7, [](PhoneTxn& txn) {
        txn.client.sends = 5;
        return true;
    }));
    ASSERT_TRUE(store_->updatePhone("p", "10.0.0.1", 7, [](PhoneTxn& txn) {
        EXPECT_EQ(txn.client.sends, 5);
        return false;
    }));
    // The next day's first send prunes the counts of earlier days.
    ASSERT_TRUE(store_->updatePhone("p", "10.0.0.1", 8, [](PhoneTxn& txn) {
        EXPECT_EQ(txn.client.sends, 0);
        // In order the sends of the address, of its network and of all clients. Three different
        // values show below which count is read back.
        txn.client = {1, 2, 3};
        return true;
    }));
    // One row each for the address, its /24 and the total of day 8; those of day 7 are gone.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM client_sends"), 3);
    // Another address of the /24 shares the network's count, every client the total.
    ASSERT_TRUE(store_->updatePhone("q", "10.0.0.200", 8, [](PhoneTxn& txn) {
        EXPECT_EQ(txn.client.sends, 0);
        EXPECT_EQ(txn.client.networkSends, 2);
        EXPECT_EQ(txn.client.totalSends, 3);
        return false;
    }));
    ASSERT_TRUE(store_->updatePhone("q", "10.0.1.1", 8, [](PhoneTxn& txn) {
        EXPECT_EQ(txn.client.networkSends, 0);
        EXPECT_EQ(txn.client.totalSends, 3);
        return false;
    }));
}

TEST_F(SqliteStoreTest, AMadeDatabaseMustBeThereAndWhole) {
    // The attacks: a deleted or zero-length database started afresh without a word; one with
    // damaged pages started and answered some phones wrongly.
    bind("13812345678", "13812345678", "111111");
    // Closing the last connection moves the write-ahead log into the main file. Without that, the
    // copy made below of z.db alone could lack the binding.
    store_.reset();
    const auto file = dir_ / "data" / "z.db";
    // The third argument says that the database was made before and has to be there. The store
    // opened here is a temporary, closed again before the file is copied.
    ASSERT_TRUE(openStore(url(), 1, true)) << "whole: opens";

    std::filesystem::copy_file(file, dir_ / "kept.db");
    std::filesystem::remove(file);
    auto missing = openStore(url(), 1, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.code(), Errc::NotFound) << missing.error();
    EXPECT_NE(missing.error().find("missing"), std::string::npos) << missing.error();
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing made in its place";

    // Leaves a file of zero length, which SQLite by itself would accept as a new, empty database.
    std::ofstream(file).close();
    auto empty = openStore(url(), 1, true);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.code(), Errc::NotFound) << empty.error();
    EXPECT_NE(empty.error().find("empty"), std::string::npos) << empty.error();

    // A file of the right size whose pages are garbage past the header.
    std::filesystem::remove(file);
    // The target was removed first because copy_file fails when it exists.
    std::filesystem::copy_file(dir_ / "kept.db", file);
    {
        // Opened for reading and writing so the content is kept; writing alone would truncate the
        // file. The inner block closes the stream, so the garbage is on file before the store
        // opens it.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(file) / 2));
        const std::string garbage(4096, '\x5a');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    auto damaged = openStore(url(), 1, true);
    ASSERT_FALSE(damaged);
    // The header is intact, so the damage shows only if the pages themselves are checked. The code
    // differs from that of a missing or empty file.
    EXPECT_EQ(damaged.code(), Errc::Database) << damaged.error();
}

TEST_F(SqliteStoreTest, BadUrlsAreRefused) {
    for (const char* bad : {"mysql://x", "sqlite:", "", "file.db"}) {
        EXPECT_FALSE(openStore(bad, 1)) << bad;
    }
    // A plain file stands where the path needs a directory, so the database can't be created below
    // it.
    dir_.write("plain-file", "x");
    EXPECT_FALSE(openStore("sqlite:" + (dir_ / "plain-file" / "z.db").string(), 1));
}

}  // namespace
TEST_F(SqliteStoreTest, BindingsFromBeforeKeysAreFoundByAnySpellingOnceRekeyed) {
    store_.reset();
    test::TempDir old;
    const auto path = (old / "v2.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string script(sql::kCreateVersionTable);
    script += ";";
    // Only the first two migrations are run, which leaves bindings without a key column; openStore
    // adds it, but can't fill it in for this row.
    script += sql::kMigrations[0];
    script += sql::kMigrations[1];
    script +=
        "INSERT INTO schema_version VALUES (1);"
        "INSERT INTO schema_version VALUES (2);"
        "INSERT INTO bindings VALUES ('+86 138-0000-1111', 's', 'd', 'p', 'm', 'v', 1, NULL);";
    ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto store = openStore("sqlite:" + path, 1);
    ASSERT_TRUE(store) << store.error();
    Store& s = *store.value();
    // Even the exact text isn't found, because the lookup goes by key and this row has none yet.
    EXPECT_FALSE(s.verifyState("+86 138-0000-1111", "13800001111").value()) << "no key yet";
    // Keeps the digits and drops the leading 86: +86 138-0000-1111 becomes 8613800001111 and then
    // 13800001111. It suits only numbers written with that prefix, as both phones stored here are.
    const auto keyOf = [](const std::string& phone) {
        std::string digits;
        for (char c : phone) {
            if (c >= '0' && c <= '9') {
                digits += c;
            }
        }
        return digits.substr(2);
    };
    // The account starts with a wrong key, so rekeying has to replace existing keys as well as
    // fill in empty ones.
    ASSERT_TRUE(s.putAccounts({Account{"ann", "8613800001111", "stale"}}, {}));
    EXPECT_EQ(s.rekeyPhones(keyOf).value(), 2U) << "the binding and the account";
    EXPECT_EQ(s.rekeyPhones(keyOf).value(), 0U) << "nothing left to change";
    const auto found = s.verifyState("13800001111", "13800001111").value();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->phone, "+86 138-0000-1111") << "the seed's text, not the request's";
    EXPECT_TRUE(s.verifyState("+86 138-0000-1111", "13800001111").value()) << "the exact text";
    // Goes from the user to the account's key and from there to the binding, which works only once
    // both have been given the same key.
    const auto byUser = s.verifyUserState("ann").value();
    ASSERT_TRUE(byUser);
    EXPECT_EQ(byUser->phone, "+86 138-0000-1111");
    EXPECT_EQ(byUser->key, "13800001111");
    EXPECT_FALSE(s.verifyState("", "").value()) << "an empty key finds nothing";
}

TEST_F(SqliteStoreTest, AccountsAreReplacedByName) {
    EXPECT_EQ(store_->putAccounts({{"a", "1", "1"}, {"b", "2", "2"}}, {}).value(), 2U);
    // Only new names are counted: b exists and is replaced, c is added, which gives 1.
    EXPECT_EQ(store_->putAccounts({{"b", "3", "3"}, {"c", "3", "3"}}, {}).value(), 1U);
    const auto all = store_->accounts().value();
    ASSERT_EQ(all.size(), 3U);
    // The list is ordered by user name, so b comes between a and c.
    EXPECT_EQ(all[1].user, "b");
    EXPECT_EQ(all[1].phone, "3") << "replaced";
    EXPECT_TRUE(store_->removeAccount("b", {}).value());
    EXPECT_FALSE(store_->removeAccount("b", {}).value());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts"), 2);
}

TEST_F(SqliteStoreTest, OfABindingsSpellingsTheExactTextsElseTheLatestAnswers) {
    // The newest binding is stored second, so the order of insertion can't be mistaken for the
    // order of the binding times.
    for (const auto& [phone, secret, at] :
         {std::tuple{"13800000009", "old", 100}, std::tuple{"+86 138 0000 0009", "new", 300},
          std::tuple{"8613800000009", "mid", 200}}) {
        ASSERT_TRUE(store_->updatePhone(
            "13800000009", "", 0, [phone = phone, secret = secret, at = at](PhoneTxn& txn) {
                txn.bind = Binding{phone, secret, "d", "p", "m", "v", at, std::nullopt};
                return true;
            }));
    }
    ASSERT_TRUE(store_->putAccounts(
        {{"ann", "13800000009", "13800000009"}, {"ben", "138-0000-0009", "13800000009"}}, {}));
    const auto secretOf = [](const Result<std::optional<VerifyState>>& r) {
        return r && r.value() ? r.value()->secret : std::string("none");
    };
    EXPECT_EQ(secretOf(store_->verifyState("13800000009", "13800000009")), "old");
    EXPECT_EQ(secretOf(store_->verifyState("8613800000009", "13800000009")), "mid");
    // No binding is spelled this way, so the one made at 300 answers.
    EXPECT_EQ(secretOf(store_->verifyState("0086 13800000009", "13800000009")), "new");
    EXPECT_EQ(secretOf(store_->verifyUserState("ann")), "old");
    // Ben's account writes the number with dashes, which matches no binding's text, so the latest
    // answers; ann's text matches the oldest exactly.
    EXPECT_EQ(secretOf(store_->verifyUserState("ben")), "new");
    EXPECT_EQ(secretOf(store_->verifyUserState("nobody")), "none");
}

}  // namespace zel::server
