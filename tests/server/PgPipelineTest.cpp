// The verification's pipeline on a private PostgreSQL cluster: every answer reaches the request it
// belongs to whatever the phone's text holds, a key's steps go in the order asked, a database
// that is not there (or not ready, or silent, or held up) fails the requests instead of holding
// them, and a pipeline going away answers what it holds.
#include "server/store/PgPipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/store/Store.h"
#include "tests/support/PgSession.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/RawHttpServer.h"

namespace zel::server {
namespace {

using ReadResult = Result<std::optional<VerifyState>>;

std::future<ReadResult> readAsync(PgPipeline& pipeline, const std::string& phone,
                                  const std::string& key) {
    auto promise = std::make_shared<std::promise<ReadResult>>();
    auto future = promise->get_future();
    pipeline.read(phone, key, [promise](ReadResult r) { promise->set_value(std::move(r)); });
    return future;
}

std::future<Result<bool>> acceptAsync(PgPipeline& pipeline, const std::string& phone,
                                      std::int64_t step, std::int64_t now) {
    auto promise = std::make_shared<std::promise<Result<bool>>>();
    auto future = promise->get_future();
    pipeline.accept(phone, phone, step, now, {},
                    [promise](Result<bool> r) { promise->set_value(std::move(r)); });
    return future;
}

// psql's dollar quoting: the texts below hold quotes, backslashes and braces.
std::string literal(const std::string& text) {
    return "$z$" + text + "$z$";
}

class PgPipelineTest : public ::testing::Test {
protected:
    // False (the test skipped) when PostgreSQL is not installed.
    bool start(const std::string& database) {
        if (!cluster().installed()) {
            return false;
        }
        EXPECT_TRUE(cluster().running()) << cluster().error();
        database_ = database;
        url_ = cluster().createDatabase(database);
        auto store = openPostgresStore(url_, 1);  // makes the tables
        EXPECT_TRUE(store) << store.error();
        return static_cast<bool>(store);
    }

    // A binding of `phone` under `key` (the phone's own text unless named).
    void bind(const std::string& phone, const std::string& secret, std::string key = {}) {
        if (key.empty()) {
            key = phone;
        }
        ASSERT_TRUE(cluster().sql(
            database_,
            "INSERT INTO bindings (phone, secret, device, platform, model, version, bound_at, "
            "phone_key) VALUES (" +
                literal(phone) + ", " + literal(secret) + ", 'd', 'p', 'm', '1', 0, " +
                literal(key) + ")"))
            << phone;
    }

    static test::PostgresCluster& cluster() {
        static test::PostgresCluster running;
        return running;
    }

    std::string database_;
    std::string url_;
};

#define ZEL_REQUIRE_POSTGRES(database)                 \
    if (!start(database)) {                            \
        GTEST_SKIP() << "PostgreSQL is not installed"; \
    }

TEST_F(PgPipelineTest, EachReadGetsItsOwnRowWhateverThePhoneHolds) {
    ZEL_REQUIRE_POSTGRES("reads");
    const auto keyOf = [](const std::string& phone) {
        return phone == "13800000000" ? "key-of-13800000000" : "key-" + phone;
    };
    // Texts that would break an array literal, a statement or a NULL test if spliced as they are.
    const std::vector<std::string> bound = {
        "13800000000", "with \"quotes\"", "back\\slash",   "comma,{brace}",
        "NULL",        " spaced ",        "電話 138 0000", "'); DROP TABLE bindings; --",
        "\\\"{,}\\"};
    for (std::size_t i = 0; i < bound.size(); ++i) {
        bind(bound[i], "secret-" + std::to_string(i), keyOf(bound[i]));
    }
    ASSERT_TRUE(cluster().sql(database_, "UPDATE bindings SET last_step = 5 WHERE phone = 'NULL'"));
    ASSERT_TRUE(cluster().sql(
        database_,
        "INSERT INTO phones (phone, verify_failures, verify_locked_until, failures, locked_until) "
        "VALUES ('key-of-13800000000', 3, 99, 7, 77)"));
    const std::vector<std::string> unbound = {"13900000000", "null", "with \"quotes", ""};

    PgPipeline pipeline(url_, 3, 4);  // small batches: the requests span several statements
    // Four threads at once, each asking for every phone: the answers must not cross.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<std::future<ReadResult>> boundReads;
            std::vector<std::future<ReadResult>> unboundReads;
            for (int round = 0; round < 5; ++round) {
                for (const auto& phone : bound) {
                    boundReads.push_back(readAsync(pipeline, phone, keyOf(phone)));
                }
                for (const auto& phone : unbound) {
                    unboundReads.push_back(readAsync(pipeline, phone, phone));
                }
            }
            for (std::size_t i = 0; i < boundReads.size(); ++i) {
                const std::size_t n = i % bound.size();
                const auto r = boundReads[i].get();
                const bool right =
                    r && r.value() && r.value()->secret == "secret-" + std::to_string(n) &&
                    r.value()->lastStep ==
                        (bound[n] == "NULL" ? std::optional<std::int64_t>(5) : std::nullopt) &&
                    r.value()->failures == (n == 0 ? 3 : 0) &&
                    r.value()->lockedUntil == (n == 0 ? 99 : 0);
                if (!right) {
                    ++wrong;
                    ADD_FAILURE() << "phone " << bound[n] << ": " << (r ? "" : r.error());
                }
            }
            for (auto& future : unboundReads) {
                const auto r = future.get();
                if (!r || r.value()) {
                    ++wrong;
                    ADD_FAILURE() << "an unbound phone was found, or the read failed";
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(PgPipelineTest, OfABindingsSpellingsTheExactTextsElseTheLatestAnswers) {
    ZEL_REQUIRE_POSTGRES("spellings");
    // Three tokens bound to spellings of one number, and two users of it.
    ASSERT_TRUE(cluster().sql(
        database_,
        "INSERT INTO bindings (phone, secret, device, platform, model, version, bound_at, "
        "phone_key) VALUES ('13800000009', 'old', 'd', 'p', 'm', '1', 100, '13800000009'), "
        "('+86 138 0000 0009', 'new', 'd', 'p', 'm', '1', 300, '13800000009'), "
        "('8613800000009', 'mid', 'd', 'p', 'm', '1', 200, '13800000009');"
        "INSERT INTO accounts VALUES ('ann', '13800000009', '13800000009'), "
        "('ben', '138-0000-0009', '13800000009'), ('cat', '13900000000', '13900000000');"
        "INSERT INTO phones (phone, verify_failures) VALUES ('13800000009', 2)"));
    PgPipeline pipeline(url_, 3, 64);
    struct Row {
        const char* phone;  // or, when user is set, nothing
        const char* user;
        const char* secret;  // nullptr: none found
    };
    const Row rows[] = {
        {"13800000009", "", "old"},   {"+86 138 0000 0009", "", "new"},
        {"8613800000009", "", "mid"}, {"0086 13800000009", "", "new"},
        {"", "ann", "old"},           {"", "ben", "new"},
        {"", "cat", nullptr},         {"", "nobody", nullptr},
        {"13900000000", "", nullptr},
    };
    // All asked at once, so that they share statements.
    std::vector<std::future<ReadResult>> answers;
    for (const Row& row : rows) {
        auto promise = std::make_shared<std::promise<ReadResult>>();
        answers.push_back(promise->get_future());
        const auto done = [promise](ReadResult r) { promise->set_value(std::move(r)); };
        if (*row.user != '\0') {
            pipeline.readUser(row.user, done);
        } else {
            const std::string phone = row.phone;
            pipeline.read(phone, phone == "13900000000" ? phone : "13800000009", done);
        }
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto r = answers[i].get();
        const std::string name = std::string(rows[i].phone) + rows[i].user;
        ASSERT_TRUE(r) << r.error();
        if (rows[i].secret == nullptr) {
            EXPECT_FALSE(r.value()) << name;
            continue;
        }
        ASSERT_TRUE(r.value()) << name;
        EXPECT_EQ(r.value()->secret, rows[i].secret) << name;
        EXPECT_EQ(r.value()->key, "13800000009") << name;
        EXPECT_EQ(r.value()->failures, 2) << name << ": the key's lockout";
    }
}

// (The store's, beside the pipeline that reads what it writes.) More rows than one statement
// takes, from before keys were kept, and an account keyed under another country code.
TEST_F(PgPipelineTest, RekeyingGivesRowsFromBeforeTheirKeys) {
    ZEL_REQUIRE_POSTGRES("rekey");
    ASSERT_TRUE(cluster().sql(
        database_,
        "INSERT INTO bindings (phone, secret, device, platform, model, version, bound_at) "
        "SELECT '+86 ' || (13800000000 + n)::text, 's' || n, 'd', 'p', 'm', '1', 0 "
        "FROM generate_series(1, 12001) AS n;"
        "INSERT INTO accounts VALUES ('ann', '+86 13800000001', '8613800000001')"));
    auto store = openPostgresStore(url_, 1);
    ASSERT_TRUE(store) << store.error();
    const auto keyOf = [](const std::string& phone) { return phone.substr(4); };
    const auto changed = store.value()->rekeyPhones(keyOf);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(changed.value(), 12002U);
    EXPECT_EQ(store.value()->rekeyPhones(keyOf).value(), 0U);
    PgPipeline pipeline(url_, 1, 8);
    for (const char* key : {"13800000001", "13800006000", "13800012001"}) {
        const auto r = readAsync(pipeline, key, key).get();
        ASSERT_TRUE(r && r.value()) << key;
        EXPECT_EQ(r.value()->phone, std::string("+86 ") + key);
    }
    std::promise<ReadResult> ann;
    pipeline.readUser("ann", [&ann](ReadResult r) { ann.set_value(std::move(r)); });
    const auto byUser = ann.get_future().get();
    ASSERT_TRUE(byUser && byUser.value());
    EXPECT_EQ(byUser.value()->secret, "s1");
}

// The attack of size: the keying at the start ran under the bound of a request's statement
// (database_timeout_ms), so a database with more bindings than that bound reads, or a process
// that waited on another's keying, could not start at all. Here the bound is 1 ms.
TEST_F(PgPipelineTest, RekeyingAtTheStartIsNotBoundLikeARequest) {
    ZEL_REQUIRE_POSTGRES("rekey bound");
    ASSERT_TRUE(cluster().sql(
        database_,
        "INSERT INTO bindings (phone, secret, device, platform, model, version, bound_at) "
        "SELECT '+86 ' || (13800000000 + n)::text, 's' || n, 'd', 'p', 'm', '1', 0 "
        "FROM generate_series(1, 50000) AS n"));
    auto store = openPostgresStore(url_, 1, false, 1);
    ASSERT_TRUE(store) << store.error();
    const auto changed =
        store.value()->rekeyPhones([](const std::string& phone) { return phone.substr(4); });
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(changed.value(), 50000U);
}

TEST_F(PgPipelineTest, AKeysStepsGoInTheOrderAskedAndALockStopsThem) {
    ZEL_REQUIRE_POSTGRES("accepts");
    bind("13800000001", "s1");
    bind("13800000002", "s2");
    bind("13800000003", "s3");
    ASSERT_TRUE(
        cluster().sql(database_,
                      "INSERT INTO phones (phone, verify_failures, verify_lockouts) VALUES "
                      "('13800000001', 4, 1), ('13800000002', 0, 0), ('13800000003', 0, 0)"));
    ASSERT_TRUE(cluster().sql(
        database_, "UPDATE phones SET verify_locked_until = 1000 WHERE phone = '13800000003'"));
    // The activation's lock holds back code requests and activations, never a verification.
    ASSERT_TRUE(cluster().sql(database_,
                              "UPDATE phones SET locked_until = 1000 WHERE phone = '13800000002'"));
    PgPipeline pipeline(url_, 3, 64);

    // All asked at once: one key's requests never share a statement, so each sees the last.
    struct Row {
        const char* phone;
        std::int64_t step;
        bool accepted;
    };
    const Row rows[] = {
        {"13800000001", 10, true},  {"13800000001", 10, false}, {"13800000002", 10, true},
        {"13800000001", 10, false}, {"13800000001", 11, true},  {"13800000001", 9, false},
        {"13800000002", 12, true},  {"13800000003", 10, false},  // locked until 1000
        {"13900000000", 10, false},                              // not bound
    };
    std::vector<std::future<Result<bool>>> answers;
    for (const Row& row : rows) {
        answers.push_back(acceptAsync(pipeline, row.phone, row.step, 500));
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto r = answers[i].get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r.value(), rows[i].accepted) << rows[i].phone << " step " << rows[i].step;
    }

    const auto one = readAsync(pipeline, "13800000001", "13800000001").get();
    ASSERT_TRUE(one && one.value());
    EXPECT_EQ(one.value()->lastStep, 11);
    EXPECT_EQ(one.value()->failures, 0) << "an accepted step clears the failures";
    const auto locked = readAsync(pipeline, "13800000003", "13800000003").get();
    ASSERT_TRUE(locked && locked.value());
    EXPECT_EQ(locked.value()->lastStep, std::nullopt);
    // The lock ended: the step goes in.
    EXPECT_TRUE(acceptAsync(pipeline, "13800000003", 10, 1000).get().value());
}

TEST_F(PgPipelineTest, ADatabaseNotThereFailsEveryRequestAtOnce) {
    // No cluster needed: nothing listens on this socket folder. The password must not show.
    PgPipeline pipeline("postgresql://zel:hunter2@/zel?host=/nonexistent-zel-folder&port=1", 3, 64);
    std::vector<std::future<ReadResult>> reads;
    for (int i = 0; i < 20; ++i) {
        reads.push_back(readAsync(pipeline, "13800000000", "13800000000"));
    }
    auto accept = acceptAsync(pipeline, "13800000000", 1, 1);
    for (auto& future : reads) {
        const auto r = future.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.code(), Errc::Database);
        EXPECT_EQ(r.error().rfind("cannot connect to PostgreSQL", 0), 0u) << r.error();
        EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
    }
    EXPECT_FALSE(accept.get());
}

TEST_F(PgPipelineTest, ADatabaseWithoutTablesFailsUntilItHasThem) {
    if (!cluster().installed()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    ASSERT_TRUE(cluster().running()) << cluster().error();
    const std::string url = cluster().createDatabase("later");
    PgPipeline pipeline(url, 3, 64);
    const auto before = readAsync(pipeline, "13800000000", "13800000000").get();
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().rfind("PostgreSQL: ", 0), 0u) << before.error();

    ASSERT_TRUE(openPostgresStore(url, 1));
    const auto after = readAsync(pipeline, "13800000000", "13800000000").get();
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(after.value()) << "not bound";
}

// A hang shows as a failure instead of holding the test.
template <typename T>
bool answered(std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST_F(PgPipelineTest, AStatementHeldUpPastTheBoundFailsAndTheRestGoOn) {
    ZEL_REQUIRE_POSTGRES("bounded");
    bind("13800000001", "s1");
    bind("13800000002", "s2");
    // Another session holds the first phone's row, as a stuck transaction would.
    test::PgSession holder(url_);
    ASSERT_TRUE(holder.connected()) << holder.error();
    ASSERT_TRUE(holder.exec("BEGIN")) << holder.error();
    ASSERT_TRUE(holder.exec("SELECT 1 FROM bindings WHERE phone = '13800000001' FOR UPDATE"))
        << holder.error();

    PgPipeline pipeline(url_, 3, 64, 300);
    auto held = acceptAsync(pipeline, "13800000001", 10, 500);
    ASSERT_TRUE(answered(held)) << "a statement waiting on a lock was not ended";
    const auto r = held.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.code(), Errc::Database);
    EXPECT_NE(r.error().find("statement timeout"), std::string::npos) << r.error();

    // The pipeline still serves: another phone at once, and the first once the lock is gone.
    auto other = acceptAsync(pipeline, "13800000002", 10, 500);
    ASSERT_TRUE(answered(other));
    EXPECT_TRUE(other.get().value());
    ASSERT_TRUE(holder.exec("ROLLBACK")) << holder.error();
    auto again = acceptAsync(pipeline, "13800000001", 10, 500);
    ASSERT_TRUE(answered(again));
    const auto retried = again.get();
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_TRUE(retried.value());
}

TEST_F(PgPipelineTest, ADatabaseThatNeverAnswersFailsTheRequestsAtTheBound) {
    // A server that takes the connection, reads what comes and never says a word: a database
    // host gone silent.
    test::RawHttpServer silent;
    silent.setMode(test::RawMode::NeverAnswer);
    const std::string url =
        "postgresql://zel:hunter2@" + silent.hostPort() + "/zel?sslmode=disable";

    const auto started = std::chrono::steady_clock::now();
    PgPipeline pipeline(url, 3, 64, 200);
    auto read = readAsync(pipeline, "13800000000", "13800000000");
    auto accept = acceptAsync(pipeline, "13800000000", 1, 1);
    ASSERT_TRUE(answered(read)) << "a request waited on a silent database without end";
    ASSERT_TRUE(answered(accept));
    const auto r = read.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot connect to PostgreSQL: no answer within 200 ms");
    EXPECT_FALSE(accept.get());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200))
        << "given up on before its bound";
}

TEST_F(PgPipelineTest, GoingAwayAnswersEverythingItHolds) {
    ZEL_REQUIRE_POSTGRES("leaving");
    bind("13800000000", "s");
    std::atomic<int> answered{0};
    std::atomic<int> found{0};
    {
        PgPipeline pipeline(url_, 3, 8);
        for (int i = 0; i < 200; ++i) {
            pipeline.read("13800000000", "13800000000", [&](ReadResult r) {
                ++answered;
                found += r && r.value() ? 1 : 0;
            });
        }
    }
    EXPECT_EQ(answered.load(), 200);
    EXPECT_EQ(found.load(), 200);
}

}  // namespace
}  // namespace zel::server
