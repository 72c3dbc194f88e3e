// The audit trail's own parts: the --since forms, the printed forms of an event, the backends'
// writing, reading, unbinding and pruning (SQLite here; PostgreSQL in ServerCoreTest and the
// end-to-end test), and the pruning thread.
#include "server/AuditTrail.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"
#include "wire/ServerTime.h"

namespace zel::server {
namespace {

// Handed to the code as the current time, so the expected ages and printed times hold on whatever
// day the tests run.
constexpr std::int64_t kNow = 1797592800;  // 2026-12-18 11:20:00 UTC

TEST(AuditTrailTest, SinceTakesADateATimeOrATimeAgo) {
    struct Row {
        const char* text;
        std::optional<std::int64_t> since;
    };
    // A plain date stands for its midnight in UTC: "2026-12-18" lies 11 h 20 min, or 40800
    // seconds, before kNow. An age is subtracted from kNow, so "7d" gives kNow - 604800, and one
    // that reaches past the epoch gives 0 rather than a negative time. The two ten-character ages
    // must not be taken for dates because of their length. A text that fits no form gives nullopt,
    // never a guess.
    const Row rows[] = {
        {"2026-12-18 11:19:59", kNow - 1},
        {"2026-12-18", kNow - 11 * 3600 - 20 * 60},
        {"7d", kNow - 7 * 86400},
        {"12h", kNow - 12 * 3600},
        {"30m", kNow - 1800},
        {"0s", kNow},
        {"99999999d", 0},                  // before the epoch: everything
        {"100000000s", kNow - 100000000},  // as long as a date
        {"000000007d", kNow - 7 * 86400},
        {"", std::nullopt},
        {"d", std::nullopt},
        {"-5d", std::nullopt},
        {"5w", std::nullopt},
        {"5 d", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-12-18T11:19:59", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(parseSince(row.text, kNow), row.since) << row.text;
    }
}

TEST(AuditTrailTest, PrintedFormsMaskThePhoneAndDefuseStoredBytes) {
    // Fields left unset here must still show: as "-" in the line, which keeps its ten
    // tab-separated columns, and as an empty string in the JSON.
    ServerEvent e;
    e.time = kNow;
    e.kind = EventKind::Rebound;
    e.phone = "13812345678";
    e.key = "13812345678";
    e.client = "203.0.113.9";
    e.device = "dev\x1b[2Jice";    // a terminal escape from a token
    e.model = "Think\xff\xfePad";  // bytes that are no UTF-8
    const std::string line = eventLine(e);
    // The escape byte becomes "?", so printing the line can't drive a terminal, while the two
    // bytes that are no UTF-8 pass through unchanged.
    EXPECT_EQ(line,
              "2026-12-18 11:20:00\trebound\t138****5678\t203.0.113.9\t-\t-\tdev?[2Jice\t-\t"
              "Think\xff\xfePad\t-");
    const auto json = nlohmann::json::parse(eventJson(e));
    EXPECT_EQ(json["time"], "2026-12-18 11:20:00");
    EXPECT_EQ(json["event"], "rebound");
    EXPECT_EQ(json["phone"], "138****5678");
    EXPECT_EQ(json["device"], "dev\x1b[2Jice") << "JSON escapes it itself";
    // JSON text has to be UTF-8, so here each bad byte is replaced by U+FFFD, unlike in the line
    // above.
    EXPECT_EQ(json["model"], "Think\xef\xbf\xbd\xef\xbf\xbdPad");
    EXPECT_EQ(json["key_id"], "");
    // Pins the number of fields. The event's key also holds the full number, so a field added for
    // it would undo the masking and fail here.
    EXPECT_EQ(json.size(), 10u);
    // Each name must lead back to its own kind. The list is written by hand: a new kind is checked
    // only once it is added here.
    for (EventKind kind :
         {EventKind::CodeSent, EventKind::Bound, EventKind::Rebound, EventKind::ActivationRefused,
          EventKind::VerifyOk, EventKind::VerifyFailed, EventKind::Locked, EventKind::Unlocked,
          EventKind::Unbound, EventKind::AccountAdded, EventKind::AccountRemoved}) {
        EXPECT_EQ(eventKindOf(toString(kind)), kind) << toString(kind);
    }
    EXPECT_FALSE(eventKindOf("unknown"));
}

class AuditStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = openStore("sqlite:" + (dir_ / "z.db").string(), 2);
        ASSERT_TRUE(store) << store.error();
        store_ = std::move(store.value());
    }

    // `count` events of `key` at `at`, written in one phone transaction (kept unless `keep` is
    // false).
    void write(const std::string& key, std::int64_t at, std::size_t count, bool keep = true) {
        // The callback's return value decides between commit and rollback. A rollback asked for
        // this way is no error, so the assertion holds with `keep` false too.
        ASSERT_TRUE(store_->updatePhone(key, "", 0, [&](PhoneTxn& txn) {
            for (std::size_t i = 0; i < count; ++i) {
                ServerEvent e;
                e.time = at;
                e.kind = EventKind::CodeSent;
                e.phone = key;
                e.key = key;
                txn.events.push_back(e);
            }
            return keep;
        }));
    }

    // With its defaults it reads the whole trail: time 0 cuts nothing off and an empty key selects
    // every phone. The status is checked with EXPECT because ASSERT can't be used in a function
    // that returns a value.
    std::vector<ServerEvent> read(std::int64_t since = 0, const std::string& key = "") {
        std::vector<ServerEvent> out;
        const Status status =
            store_->readEvents(since, key, [&](const ServerEvent& e) { out.push_back(e); });
        EXPECT_TRUE(status) << status.error();
        return out;
    }

    // Puts no event into the transaction, so a test that binds counts only the rows its other
    // calls write. `phone` is the number as spelled and `key` what its spellings share; `model`
    // lets a test tell the bindings apart later.
    void bind(const std::string& phone, const std::string& key, const std::string& model) {
        ASSERT_TRUE(store_->updatePhone(key, "", 0, [&](PhoneTxn& txn) {
            txn.bind = Binding{phone, "SECRET", "d", "p", model, "v", 100, std::nullopt};
            return true;
        }));
    }

    test::TempDir dir_;
    // Declared after dir_ and therefore destroyed before it, so the store is gone by the time the
    // directory of its database is.
    std::unique_ptr<Store> store_;
};

TEST_F(AuditStoreTest, EventsGoWithTheirTransactionAndReadBackInOrder) {
    write("111", 500, 2);
    write("222", 400, 1);
    write("111", 600, 3, false);  // rolled back: none of its events
    write("111", 300, 1);
    const auto all = read();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ((std::vector<std::int64_t>{all[0].time, all[1].time, all[2].time, all[3].time}),
              (std::vector<std::int64_t>{500, 500, 400, 300}))
        << "the order written, not the time";
    // The limit is inclusive: the row at 400 itself counts beside the two at 500.
    EXPECT_EQ(read(400).size(), 3u);
    EXPECT_EQ(read(0, "111").size(), 3u);
    EXPECT_EQ(read(400, "111").size(), 2u);
    EXPECT_TRUE(read(0, "333").empty());
}

TEST_F(AuditStoreTest, KeyBoundTellsARebindingFromABinding) {
    std::vector<bool> seen;
    // Returns false, so looking changes nothing and can be repeated. keyBound is tested before it
    // is called because it may be empty.
    const auto look = [&] {
        ASSERT_TRUE(store_->updatePhone("138", "", 0, [&](PhoneTxn& txn) {
            seen.push_back(txn.keyBound && txn.keyBound());
            return false;
        }));
    };
    look();
    bind("+86 138", "138", "m");
    look();
    bind("0086-138", "138", "m");  // another spelling of the same key
    // Unbinding works by key, so both spellings go at once and the next look finds none.
    ASSERT_TRUE(store_->unbind("138", ServerEvent{}));
    look();
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
}

// Two spellings of one key are bound, with another phone beside them as the control. Unbinding the
// key has to take both bindings and nothing else: the account and the phone's counters outlive it,
// so unbinding doesn't reset a count of failures.
TEST_F(AuditStoreTest, UnbindRemovesEverySpellingKeepsAccountsAndCounters) {
    bind("+86 138", "138", "first");
    bind("0086-138", "138", "second");
    bind("139", "139", "other");
    ASSERT_TRUE(store_->putAccounts({{"ann", "+86 138", "138"}}, ServerEvent{}));
    ASSERT_TRUE(store_->updatePhone("138", "", 0, [](PhoneTxn& txn) {
        txn.phone.failures = 4;
        txn.phone.daySends = 2;
        return true;
    }));
    // A template for the rows written: time and client are taken from it, while phone and model
    // come from each binding removed.
    ServerEvent base;
    base.time = 900;
    base.key = "138";
    base.client = "operator:test";
    const auto removed = store_->unbind("138", base);
    ASSERT_TRUE(removed) << removed.error();
    ASSERT_EQ(removed.value().size(), 2u);
    EXPECT_TRUE(removed.value()[0].secret.empty()) << "the secret is never read back";
    std::vector<ServerEvent> rows;
    // putAccounts wrote a row under the same key, which is left out here so that only the
    // unbinding's rows are compared.
    for (const ServerEvent& e : read(0, "138")) {
        if (e.kind != EventKind::AccountAdded) {
            rows.push_back(e);
        }
    }
    ASSERT_EQ(rows.size(), 2u);
    // A set, since the order in which the spellings are removed is not part of the contract.
    std::set<std::string> models;
    for (const ServerEvent& e : rows) {
        EXPECT_EQ(e.kind, EventKind::Unbound);
        EXPECT_EQ(e.time, 900);
        EXPECT_EQ(e.client, "operator:test");
        models.insert(e.model + "@" + e.phone);
    }
    EXPECT_EQ(models, (std::set<std::string>{"first@+86 138", "second@0086-138"}));
    EXPECT_FALSE(store_->verifyState("+86 138", "138").value());
    // The account is still there, but its phone has no binding left to verify against.
    EXPECT_FALSE(store_->verifyUserState("ann").value());
    EXPECT_TRUE(store_->verifyState("139", "139").value()) << "another phone's stays";
    EXPECT_EQ(store_->accounts().value().size(), 1u);
    ASSERT_TRUE(store_->updatePhone("138", "", 0, [](PhoneTxn& txn) {
        EXPECT_EQ(txn.phone.failures, 4);
        EXPECT_EQ(txn.phone.daySends, 2);
        return false;
    }));
    EXPECT_TRUE(store_->unbind("138", base).value().empty());
    // Three rows are the account's one and the two unbound ones. A second unbinding succeeds with
    // an empty list and adds no row.
    EXPECT_EQ(read(0, "138").size(), 3u) << "nothing removed, nothing written";
    EXPECT_TRUE(store_->unbind("", base).value().empty()) << "an empty key finds nothing";
}

// A key's verifications are not in the trail's index by phone: they are found by following
// each binding's chain, across rebindings, other spellings, an unbinding and pruning.
TEST_F(AuditStoreTest, AKeysVerificationsAreFoundWhateverBecameOfItsBindings) {
    // Two results are checked: the outer one says that the store worked, the inner one that the
    // step was accepted. The event's kind is not set here, yet the row reads back as VerifyOk.
    const auto accept = [&](const std::string& phone, const std::string& key, std::int64_t step,
                            std::int64_t at) {
        ServerEvent e;
        e.time = at;
        e.phone = phone;
        e.key = key;
        e.client = "10.0.0.1";
        const auto accepted = store_->acceptStep(phone, key, step, at, e);
        ASSERT_TRUE(accepted) << accepted.error();
        EXPECT_TRUE(accepted.value()) << phone << " step " << step;
    };
    // Checks the key of every row on the way, so a verification of 139 that slipped into the chain
    // would be noticed even where the times are not compared.
    const auto verifications = [&](std::int64_t since) {
        std::vector<std::int64_t> times;
        for (const ServerEvent& e : read(since, "138")) {
            EXPECT_EQ(e.key, "138");
            if (e.kind == EventKind::VerifyOk) {
                times.push_back(e.time);
            }
        }
        return times;
    };
    bind("+86 138", "138", "first");
    bind("139", "139", "other");
    accept("+86 138", "138", 1, 100);
    accept("+86 138", "138", 2, 200);
    accept("139", "139", 1, 250);
    bind("0086-138", "138", "second");
    accept("0086-138", "138", 3, 300);
    bind("+86 138", "138", "again");  // the same row, rebound
    accept("+86 138", "138", 5, 400);
    ServerEvent unbound;
    unbound.time = 500;
    unbound.key = "138";
    ASSERT_TRUE(store_->unbind("138", unbound));
    bind("+86 138", "138", "third");
    accept("+86 138", "138", 7, 600);

    // 250 is missing because it belongs to 139, although it was written between two of this key's
    // rows.
    EXPECT_EQ(verifications(0), (std::vector<std::int64_t>{100, 200, 300, 400, 600}));
    EXPECT_EQ(verifications(250), (std::vector<std::int64_t>{300, 400, 600}));
    const auto all = read(0, "138");
    ASSERT_EQ(all.size(), 7u) << "five verifications and two unbound rows";
    // Rows 0 to 3 are the verifications up to 400, rows 4 and 5 the two spellings unbound at 500,
    // and row 6 the verification at 600, made after the phone was bound again.
    EXPECT_EQ(all[4].kind, EventKind::Unbound);
    EXPECT_EQ(read(0, "139").size(), 1u);
    // Removes the row at 100 only. The one at 200 followed it in the same chain and must still be
    // found with its predecessor gone.
    ASSERT_TRUE(store_->pruneEvents(150, 1000));
    EXPECT_EQ(verifications(0), (std::vector<std::int64_t>{200, 300, 400, 600}))
        << "a pruned row ends its chain";
}

TEST_F(AuditStoreTest, AccountsWriteTheirEventsAndAnUnknownOneNone) {
    ServerEvent base;
    base.time = 700;
    base.client = "operator:test";
    ASSERT_TRUE(store_->putAccounts({{"ann", "+86 138", "138"}, {"ben", "139", "139"}}, base));
    EXPECT_TRUE(store_->removeAccount("ann", base).value());
    // Removing an unknown account is a success with the value false, not an error, and it leaves
    // the trail at three rows.
    EXPECT_FALSE(store_->removeAccount("ann", base).value());
    const auto rows = read();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].kind, EventKind::AccountAdded);
    EXPECT_EQ(rows[2].kind, EventKind::AccountRemoved);
    EXPECT_EQ(rows[2].user, "ann");
    // Phone and key are filled in from the stored account, as `base` carries neither.
    EXPECT_EQ(rows[2].phone, "+86 138");
    EXPECT_EQ(rows[2].key, "138");
    EXPECT_EQ(read(0, "139").at(0).user, "ben");
}

TEST_F(AuditStoreTest, PruningGoesInBatchesAndKeepsTheRecent) {
    const std::int64_t day = 86400;
    // With 90 days kept, these rows are one day too old and the next three one day inside the
    // limit.
    write("old", kNow - 91 * day, 2500);
    write("new", kNow - 89 * day, 3);
    std::size_t batches = 0;
    // The callback runs after each full batch and says whether to go on. The last 500 rows fall
    // short of a batch, so it isn't asked again: two calls for three batches.
    const auto pruned = pruneAuditTrail(*store_, kNow, 90, 1000, [&] {
        ++batches;
        return true;
    });
    ASSERT_TRUE(pruned) << pruned.error();
    EXPECT_EQ(pruned.value(), 2500u);
    EXPECT_EQ(batches, 2u) << "1000, 1000, then 500: the short batch ends the round";
    EXPECT_EQ(read().size(), 3u);
    write("old", kNow - 91 * day, 2500);
    const auto stopped = pruneAuditTrail(*store_, kNow, 90, 1000, [] { return false; });
    EXPECT_EQ(stopped.value(), 1000u) << "a stop ends the round after its batch";
    EXPECT_EQ(pruneAuditTrail(*store_, kNow, 0, 1000).value(), 0u) << "0 days keeps all";
    // The 1500 old rows that the stopped round left, and the 3 recent ones.
    EXPECT_EQ(read().size(), 1503u);
}

TEST_F(AuditStoreTest, ThePrunerRunsAtStartAndStopsAtOnce) {
    write("old", kNow - 91 * 86400, 1200);
    write("new", kNow, 1);
    FakeClock clock(kNow + 0.5);
    // Promise and flag are declared outside the block, so they outlive the pruner whose callback
    // uses them. A promise takes a value only once and throws at a second, hence the flag.
    std::promise<Result<std::size_t>> first;
    bool reported = false;
    {
        // A round an hour from now never comes: the destructor ends the wait.
        AuditPruner pruner(*store_, clock, 90, [&](const Result<std::size_t>& pruned) {
            if (!reported) {
                reported = true;
                first.set_value(pruned);
            }
        });
        // Blocks until the first round reports, which shows that the pruner starts by itself. The
        // report carries the total of the round.
        auto round = first.get_future().get();
        ASSERT_TRUE(round) << round.error();
        EXPECT_EQ(round.value(), 1200u);
    }
    EXPECT_EQ(read().size(), 1u);
}

}  // namespace
}  // namespace zel::server
