// The shared backend: PostgreSQL through libpqxx. Several zelserver processes may use one
// database; a phone transaction locks the phone's row (and the client's count) with the upsert
// that reads it, and the hot paths of verification are single statements.
#include <pqxx/pqxx>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "server/store/BindingCache.h"
#include "server/store/ClientRows.h"
#include "server/store/ConnectionPool.h"
#include "server/store/PgArray.h"
#include "server/store/PgIdle.h"
#include "server/store/PgMessage.h"
#include "server/store/PgPipeline.h"
#include "server/store/RelyingPartyEvent.h"
#include "server/store/Store.h"
#include "server/store/StoreSql.h"
#include "server/store/WriteHealth.h"
#include "server/threads/WaitFor.h"
#include "server/threads/WorkerPool.h"

namespace zel::server {

namespace {

// Serialises migrations of processes that start together.
constexpr std::int64_t kMigrationLockKey = 0x7a656c7372;

// The verification's statements run on the pipeline's own connections (one read and two writes
// at a time, so at most three), each statement for at most kMaxBatch requests; the failed ones'
// counting (a transaction of several statements) on kFailureThreads threads of their own.
constexpr std::size_t kPipelineConnections = 3;
// An upper bound only: one statement answers whatever is waiting when a connection falls free, be
// it a single request.
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kFailureThreads = 4;
// Work that may wait for those threads. When a post is refused, updatePhoneAsync and
// countVerifyFailureAsync answer with a Database failure at once, so a flood of wrong codes meets
// errors instead of an ever longer backlog.
constexpr std::size_t kFailureQueue = 4096;
// Events read by one statement at most (Store::readEvents).
constexpr std::size_t kEventsPage = 10000;
// Phone keys set by one statement at most (Store::rekeyPhones).
constexpr std::size_t kRekeyBatch = 5000;
// Bindings read by one fetch of the cache's fill at start.
constexpr int kFillPage = 10000;

// A phone's row (made when missing) locked for the transaction and read, in one statement: the
// update of an existing row's key to itself takes the row lock as FOR UPDATE would.
const std::string kLockPhonePg =
    "INSERT INTO phones (phone) VALUES ($1) ON CONFLICT (phone) DO UPDATE SET phone = "
    "excluded.phone RETURNING code, code_expires, last_send, send_day, day_sends, failures, "
    "lockouts, locked_until, last_seen";
// The client's count for one day, locked in the same way. The update that changes nothing is
// needed: with DO NOTHING an existing row would be neither locked nor returned, and the count
// would be missing for every send after the day's first.
const std::string kLockClientPg =
    "INSERT INTO client_sends (client, day) VALUES ($1, $2) ON CONFLICT (client, day) DO UPDATE "
    "SET client = excluded.client RETURNING sends";

// A wrong code at the verification counted (sql::kCountVerifyFailure) and, when it was, its
// verify-failed event written (with a locked one when it locked), in one statement: $6 to $9 the
// event's phone, client, caller's key id and user name, $10 and $11 the two events' names.
const std::string kCountVerifyFailurePg =
    "WITH c AS (" + std::string(sql::kCountVerifyFailure) +
    "), e AS (INSERT INTO audit (at, event, phone, phone_key, client, key_id, user_name, device, "
    "platform, model, version) SELECT CAST($2 AS BIGINT), k.event, $6, $1, $7, $8, $9, '', '', "
    "'', '' FROM c CROSS JOIN (VALUES (CAST($10 AS TEXT), 0), (CAST($11 AS TEXT), 1)) "
    "AS k(event, locks) WHERE k.locks = 0 "
    "OR (c.verify_failures = 0 AND c.verify_locked_until > CAST($2 AS BIGINT))) "
    "SELECT verify_failures, verify_locked_until FROM c";

// A statement's text under the name that exec_prepared calls it by.
struct Statement {
    const char* name;
    std::string text;
};

// What openConnection prepares on each connection. The names are plain strings matched at run
// time, so a name used in an exec_prepared call but absent from this list compiles and fails only
// when that call runs. The list is built once, at the first call, and shared by all threads
// unchanged.
const std::vector<Statement>& statements() {
    static const std::vector<Statement> list = {
        {"lock_phone", kLockPhonePg},
        {"update_phone", std::string(sql::kUpdatePhone)},
        {"lock_client", kLockClientPg},
        {"update_client", std::string(sql::kUpdateClient)},
        {"prune_clients", std::string(sql::kPruneClients)},
        {"upsert_binding", std::string(sql::kUpsertBinding)},
        {"prune_signatures", std::string(sql::kPruneSignatures)},
        {"insert_signature", std::string(sql::kInsertSignature)},
        {"prune_phones", std::string(sql::kPrunePhones)},
        {"unlock", std::string(sql::kUnlock)},
        {"count_verify_failure", kCountVerifyFailurePg},
        {"verify_locked_until", std::string(sql::kVerifyLockedUntil)},
        {"bound_activation", std::string(sql::kBoundActivation)},
        {"replace_secret", std::string(sql::kReplaceSecret)},
        {"bindings", std::string(sql::kBindings)},
        {"pending_codes", std::string(sql::kPendingCodes)},
        {"replace_code", std::string(sql::kReplaceCode)},
        {"steps_ahead", std::string(sql::kStepsAhead)},
        {"reset_steps", std::string(sql::kResetSteps)},
        {"upsert_account", std::string(sql::kUpsertAccount)},
        {"select_account", std::string(sql::kSelectAccount)},
        {"delete_account", std::string(sql::kDeleteAccount)},
        {"accounts", std::string(sql::kAccounts)},
        {"binding_keys", std::string(sql::kBindingKeys)},
        {"set_binding_keys", std::string(sql::kSetBindingKeys)},
        {"set_account_keys", std::string(sql::kSetAccountKeys)},
        {"insert_event", std::string(sql::kInsertEvent)},
        {"events_page", std::string(sql::kEventsPage)},
        {"key_events_page", std::string(sql::kKeyEventsPage)},
        {"prune_events", std::string(sql::kPruneEvents)},
        {"unbind", std::string(sql::kUnbind)},
        {"remove_account", std::string(sql::kRemoveAccount)},
        {"key_bound", std::string(sql::kKeyBound)},
        {"select_rebind_hold", std::string(sql::kSelectRebindHold)},
        {"upsert_rebind_hold", std::string(sql::kUpsertRebindHold)},
        {"prune_rebind_holds", std::string(sql::kPruneRebindHolds)},
        {"due_events", std::string(sql::kDueEvents)},
        {"queue_event", std::string(sql::kQueueEvent)},
        {"claim_event", std::string(sql::kClaimEvent)},
        {"drop_event", std::string(sql::kDropEvent)},
        {"users_of_key", std::string(sql::kUsersOfKey)},
    };
    return list;
}

// Makes a connection ready for the methods below, with the statement timeout set and the named
// statements known. Both the pool and the cache's fill use it. Exceptions do not leave it: each
// failure, whether in connecting, setting or preparing, comes back as a Database error.
Result<std::unique_ptr<pqxx::connection>> openConnection(const std::string& url,
                                                         std::int64_t timeoutMs) {
    using R = Result<std::unique_ptr<pqxx::connection>>;
    try {
        auto conn = std::make_unique<pqxx::connection>(url);
        // With 0 the server's own setting stays. The SET runs outside a transaction so that it
        // holds for the whole session; inside one that was not committed it would be undone. Work
        // that may take long lifts it again with SET LOCAL, for its own transaction alone.
        if (timeoutMs > 0) {
            pqxx::nontransaction txn(*conn);
            txn.exec("SET statement_timeout = " + std::to_string(timeoutMs));
        }
        for (const auto& statement : statements()) {
            conn->prepare(statement.name, statement.text);
        }
        return R(std::move(conn));
    } catch (const std::exception& e) {
        // libpq's message names host and database, never the password.
        return R::failure(Errc::Database, "cannot connect to PostgreSQL: " + pgFirstLine(e.what()));
    }
}

// The pool's test of a connection it has kept. It needs only the socket, so no statement is spent
// on asking the server.
bool stillOpen(pqxx::connection& conn) {
    return !pgEndedWhileIdle(conn.sock());
}

// Reading a NULL as a number would throw, so a NULL column becomes an empty optional here. It
// serves the last step of a binding, where no step yet differs from step 0.
std::optional<std::int64_t> optionalInt(const pqxx::field& field) {
    if (field.is_null()) {
        return std::nullopt;
    }
    return field.as<std::int64_t>();
}

// The blocking methods borrow a pooled connection through run, runRead or runWrite and hand it a
// body that does the SQL; the verification's reads and steps go through the pipeline instead. What
// the reads find is kept in cache_, and the outcomes of writes are noted in health_. Callbacks
// reach these members from the pipeline's, the workers' and the fill's threads, so the order in
// which the members are declared, and so destroyed, matters.
class PostgresStore final : public Store {
public:
    // The pipeline's connections come on top of the pool's, and a small pool keeps the pipeline
    // small too: with poolSize 2 it gets 2, with poolSize 10 it gets 3. The factory captures the
    // url and the timeout by value, as it is called long after the constructor returned.
    PostgresStore(std::string url, std::size_t poolSize, std::int64_t timeoutMs,
                  const StoreTuning& tuning)
        : url_(url),
          cache_(tuning.bindingCacheEntries),
          pool_([url, timeoutMs] { return openConnection(url, timeoutMs); }, poolSize, stillOpen),
          failures_(kFailureThreads, kFailureQueue),
          pipeline_(url, std::min(kPipelineConnections, poolSize), kMaxBatch, timeoutMs) {}

    // The flag goes up before the join, or the join would wait for the whole fill. The fill looks
    // at it between pages, so a fetch already running is still waited for. A thread left joinable
    // would end the process when fill_ is destroyed.
    ~PostgresStore() override {
        stopFill_.store(true);
        if (fill_.joinable()) {
            fill_.join();
        }
    }

    const char* backend() const override { return "postgresql"; }

    // Brings the schema up to date in one transaction: tables and version numbers are committed
    // together or not at all, so a start that fails halfway can simply be repeated. With mustExist
    // an empty database is refused rather than filled with new tables.
    Status migrate(bool mustExist) {
        return run([mustExist](pqxx::connection& conn) {
            pqxx::work txn(conn);
            // Another process's migration may hold the lock, and a migration may take long.
            txn.exec("SET LOCAL statement_timeout = 0");
            // Has to come before the version is read: a process that waited here then sees the
            // version the other one committed and finds nothing left to do. The lock belongs to
            // the transaction and goes with its commit or rollback. rekeyPhones takes the same
            // one.
            txn.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLockKey);
            txn.exec(std::string(sql::kCreateVersionTable));
            const auto version =
                txn.exec(std::string(sql::kSelectVersion))[0][0].as<std::int64_t>();
            // The throw leaves the transaction uncommitted, so the version table made just above
            // goes too, and run turns the message into the failed Status.
            if (version == 0 && mustExist) {
                throw std::runtime_error(
                    "the database holds no zelserver tables, but the data folder remembers one "
                    "was made");
            }
            // The version is the number of migrations done, and so the index of the next one: at
            // version 2 of 5 the loop runs indexes 2, 3 and 4 and records 3, 4 and 5. Entries may
            // therefore only be appended to the list, never removed or reordered.
            for (auto n = static_cast<std::size_t>(version); n < sql::kMigrations.size(); ++n) {
                // A migration meant for SQLite alone is passed over but still recorded below, so
                // that a version number means the same place in the list on both backends.
                if (!sql::kMigrations[n].starts_with(sql::kSqliteOnly)) {
                    txn.exec(std::string(sql::kMigrations[n]));
                }
                txn.exec_params(std::string(sql::kInsertVersion), static_cast<std::int64_t>(n + 1));
            }
            txn.commit();
        });
    }

    // Reads the phone's state under row locks, lets `change` decide on it in memory, and writes
    // everything back in the same transaction. Two requests for one phone therefore run one after
    // the other, and the second sees the first's result. The locks are held while `change` runs,
    // so it should be quick. A `change` that returns false is a success that wrote nothing.
    Status updatePhone(const std::string& phone, const std::string& client, std::int64_t day,
                       const std::function<bool(PhoneTxn&)>& change) override {
        std::optional<Binding> bound;
        Status status = runWrite([&](pqxx::connection& conn) {
            bound.reset();
            pqxx::work txn(conn);
            PhoneTxn state;
            // The phone's row is locked before the client's. Keep this order: transactions that
            // took the two in opposite orders could each wait for the other.
            const auto rows = txn.exec_prepared("lock_phone", phone);
            if (!rows.empty()) {
                const auto& r = rows[0];
                state.phone = PhoneRecord{
                    r[0].as<std::string>(),  r[1].as<std::int64_t>(), r[2].as<std::int64_t>(),
                    r[3].as<std::int64_t>(), r[4].as<std::int64_t>(), r[5].as<std::int64_t>(),
                    r[6].as<std::int64_t>(), r[7].as<std::int64_t>(), r[8].as<std::int64_t>()};
            }
            const ClientRows clientRows(client, state.client);
            // `sends` is a pointer: the count read here is stored through it before `change` runs,
            // and the loop after `change` reads the new count through the same pointer. That is
            // why clientRows has to live across the call.
            for (const auto& [key, sends] : clientRows.rows) {
                const auto locked = txn.exec_prepared("lock_client", key, day);
                if (!locked.empty()) {
                    *sends = locked[0][0].as<std::int64_t>();
                }
            }
            // Asked only if `change` wants to know, which saves a query otherwise. It holds
            // references to the transaction and to `phone`, so it may be called only while
            // `change` runs.
            state.keyBound = [&txn, &phone] {
                return !txn.exec_prepared("key_bound", phone).empty();
            };
            // The abort also takes back the empty rows that the locking statements may have
            // inserted. The body then returns normally and `bound` stays empty, so the cache is
            // left alone.
            if (!change(state)) {
                txn.abort();
                return;
            }
            const auto& p = state.phone;
            txn.exec_prepared("update_phone", phone, p.code, p.codeExpires, p.lastSend, p.sendDay,
                              p.daySends, p.failures, p.lockouts, p.lockedUntil, p.lastSeen);
            for (const auto& [key, sends] : clientRows.rows) {
                txn.exec_prepared("update_client", key, day, *sends);
            }
            if (!client.empty()) {
                txn.exec_prepared("prune_clients", day);
            }
            // b.phone is the number and the last parameter the key it is looked up by. A binding
            // without a last step is stored with step 0.
            if (state.bind) {
                const auto& b = *state.bind;
                txn.exec_prepared("upsert_binding", b.phone, b.secret, b.device, b.platform,
                                  b.model, b.version, b.boundAt, b.lastStep.value_or(0), phone);
            }
            writeEvents(txn, state.events);
            txn.commit();
            // Set only once the commit has returned: if it throws, `bound` stays empty and the
            // cache does not learn a binding the database may not hold.
            bound = state.bind;
        });
        // This process's own binding, as a read would then find it (`phone` is the key here).
        if (status && bound) {
            cache_.put(phone, bound->phone, bound->secret);
        }
        return status;
    }

    // True when the signature was not yet known. The insert decides it by the number of rows it
    // added, so of two requests with the same signature, even in different processes, just one
    // gets true.
    Result<bool> rememberSignature(const std::string& sign, std::int64_t expires, std::int64_t now,
                                   const MonotonicTime& mono) override {
        bool fresh = false;
        auto status = runWrite([&](pqxx::connection& conn) {
            pqxx::work txn(conn);
            // Pruned first, so that a signature whose row goes here counts as new in the insert
            // that follows.
            txn.exec_prepared("prune_signatures", now, mono.clock, mono.now);
            // The expiry is stored on the monotonic clock as well, as the time left added to that
            // clock's reading: with now 1000, expires 1300 and mono.now 50 it is 350. mono.clock
            // goes along to tell which clock the reading belongs to.
            fresh = txn.exec_prepared("insert_signature", sign, expires, mono.clock,
                                      mono.now + (expires - now))
                        .affected_rows() == 1;
            txn.commit();
        });
        return status ? Result<bool>(fresh) : Result<bool>::failure(status.code(), status.error());
    }

    // The verification's read and write go through the pipeline; these wait for its answer.
    Result<std::optional<VerifyState>> verifyState(const std::string& phone,
                                                   const std::string& key) override {
        return wait<std::optional<VerifyState>>(
            [&](auto done) { verifyStateAsync(phone, key, std::move(done)); });
    }

    Result<std::optional<VerifyState>> verifyUserState(const std::string& user) override {
        return wait<std::optional<VerifyState>>(
            [&](auto done) { verifyUserStateAsync(user, std::move(done)); });
    }

    void verifyUserStateAsync(
        const std::string& user,
        std::function<void(Result<std::optional<VerifyState>>)> done) override {
        // The cache is filled under the key that the answer names, since the caller gave only a
        // user. For the same reason nothing can be forgotten when no binding is found: there is no
        // key to erase.
        pipeline_.readUser(
            user, [this, done = std::move(done)](Result<std::optional<VerifyState>> state) {
                if (state && state.value()) {
                    const VerifyState& s = *state.value();
                    cache_.put(s.key, s.phone, s.secret);
                }
                done(std::move(state));
            });
    }

    Result<bool> acceptStep(const std::string& phone, const std::string& key, std::int64_t step,
                            std::int64_t now, const ServerEvent& accepted) override {
        return wait<bool>(
            [&](auto done) { acceptStepAsync(phone, key, step, now, accepted, done); });
    }

    // Every read keeps what it found for the next verification of the key (or forgets the key
    // when it found no binding).
    void verifyStateAsync(const std::string& phone, const std::string& key,
                          std::function<void(Result<std::optional<VerifyState>>)> done) override {
        pipeline_.read(
            phone, key,
            [this, key, done = std::move(done)](Result<std::optional<VerifyState>> state) {
                // A failed read takes neither branch: it says nothing about the binding, so an
                // entry already kept stays. The cache is brought up to date before `done` runs, so
                // a verification started from there already finds it.
                if (state && state.value()) {
                    const VerifyState& s = *state.value();
                    cache_.put(s.key, s.phone, s.secret);
                } else if (state) {
                    cache_.erase(key);
                }
                done(std::move(state));
            });
    }

    std::optional<CachedBinding> cachedBinding(const std::string& key) override {
        return cache_.find(key);
    }

    // The safety of the cache rests on the pipeline's one statement (kVerifyCached): it acts
    // only when the rows it reads still hold the cached binding as the one a read would choose,
    // so a stale entry can never accept a code nor count a failure; it only sends the
    // verification back to the read. A wrong code goes back to the read path at once while the
    // relying parties are told of locks: their queue's row is made here, not in SQL.
    void verifyCachedAsync(const std::string& phone, const CachedBinding& binding,
                           std::optional<std::int64_t> step, std::int64_t now,
                           const LockoutPolicy& policy, const ServerEvent& event,
                           std::function<void(Result<CachedVerify>)> done) override {
        // Without a step the code was wrong. `done` runs here on the caller's thread, before this
        // method returns, so a caller must not hold a lock that its continuation takes. A
        // verification with a step goes on to the pipeline whether or not events are queued.
        if (!step && queueEvents_.load()) {
            done(CachedVerify{});
            return;
        }
        pipeline_.verifyCached(
            phone, binding, step, now, policy, event,
            [this, done = std::move(done)](Result<CachedVerify> outcome) {
                // The pipeline's writes do not pass through runWrite, so their outcome is noted
                // here, on the pipeline's thread. health_ must therefore outlive pipeline_.
                health_.note(outcome ? Status::success()
                                     : Status::failure(outcome.code(), outcome.error()));
                done(std::move(outcome));
            });
    }

    // One read of every binding, a page at a time, on a thread and connection of its own; an
    // entry a request of this process made meanwhile is newer and stays.
    void warmBindingCache(std::function<void(Result<std::size_t>)> done) override {
        // fill_ stays joinable after its work is over, until the destructor joins it, so a store
        // fills its cache once at most. A later call, or one with the cache turned off, is
        // answered at once with the number of entries now held.
        if (!cache_.enabled() || fill_.joinable()) {
            done(cache_.size());
            return;
        }
        fill_ = std::thread([this, done = std::move(done)] {
            // With 0 no time limit is set on this session: the reading of a large table is not a
            // request's statement.
            auto conn = openConnection(url_, 0);
            if (!conn) {
                done(Result<std::size_t>::failure(conn.code(), conn.error()));
                return;
            }
            try {
                // The cursor exists only inside its transaction, so this one stays open over all
                // pages. They show the table as it was when the cursor was declared, which is why
                // a page read late may be older than what a request has put in the cache since.
                pqxx::work txn(*conn.value());
                txn.exec(
                    "DECLARE binding_fill NO SCROLL CURSOR FOR SELECT phone_key, phone, secret "
                    "FROM bindings WHERE phone_key <> ''");
                const std::string fetch =
                    "FETCH " + std::to_string(kFillPage) + " FROM binding_fill";
                std::size_t loaded = 0;
                // Checked before each page, so the last may run past the capacity: at a capacity
                // of 25000 three pages of 10000 are read. Reading on after that would be of no use
                // to a cache that is full.
                while (!stopFill_.load() && loaded < cache_.capacity()) {
                    const auto rows = txn.exec(fetch);
                    for (const auto& r : rows) {
                        // A view into the result's own memory, with its length given, so no string
                        // is made for each field. It is valid only while `rows` lives, that is for
                        // this page.
                        const auto text = [&r](int i) {
                            return std::string_view(r[i].c_str(), r[i].size());
                        };
                        cache_.putIfAbsent(text(0), text(1), text(2));
                    }
                    loaded += rows.size();
                    // A page that is not full was the last, which saves one more fetch that would
                    // come back empty.
                    if (rows.size() < static_cast<std::size_t>(kFillPage)) {
                        break;
                    }
                }
                txn.commit();
            } catch (const std::exception& e) {
                // The entries from earlier pages stay in the cache; only the count is not
                // reported. The return keeps `done` from being called a second time below.
                done(Result<std::size_t>::failure(Errc::Database,
                                                  "PostgreSQL: " + pgFirstLine(e.what())));
                return;
            }
            done(cache_.size());
        });
    }

    void acceptStepAsync(const std::string& phone, const std::string& key, std::int64_t step,
                         std::int64_t now, const ServerEvent& accepted,
                         std::function<void(Result<bool>)> done) override {
        pipeline_.accept(
            phone, key, step, now, accepted, [this, done = std::move(done)](Result<bool> recorded) {
                // Noted as in verifyCachedAsync. Only a failed statement counts against the
                // health: a step that was refused is a successful answer holding false.
                health_.note(recorded ? Status::success()
                                      : Status::failure(recorded.code(), recorded.error()));
                done(std::move(recorded));
            });
    }

    // A transaction of several statements: on a thread of its own, never the pipeline's.
    void updatePhoneAsync(const std::string& phone, const std::string& client, std::int64_t day,
                          std::function<bool(PhoneTxn&)> change,
                          std::function<void(Status)> done) override {
        // Everything is captured by value, since the caller's references may be gone when a worker
        // gets to it. `done` then runs on that worker, or below on the caller's own thread when
        // the post was refused, but once in either case.
        const bool queued = failures_.tryPost([this, phone, client, day, change, done] {
            done(updatePhone(phone, client, day, change));
        });
        if (!queued) {
            done(Status::failure(Errc::Database,
                                 "PostgreSQL: too many failed verifications queued"));
        }
    }

    // One statement, no transaction: the upsert takes the phone's row lock itself, so the
    // failures of every process are counted one after the other.
    Result<VerifyFailure> countVerifyFailure(const std::string& key, std::int64_t now,
                                             const LockoutPolicy& policy,
                                             const ServerEvent& failed) override {
        // Counts one wrong code and tells what came of it: whether it was counted, until when the
        // key is locked, and whether this very failure brought the lock on.
        VerifyFailure failure;
        auto status = run([&](pqxx::connection& conn) {
            failure = VerifyFailure{};
            // The statement writes the trail's rows itself. With relying parties to tell, a lock
            // it brings on joins their queue in the same transaction; without, it needs none.
            const bool queue = queueEvents_.load();
            // Read once into a local, so that the kind of transaction and the queueing further
            // down agree even if the setting changes in between.
            std::unique_ptr<pqxx::transaction_base> txn;
            if (queue) {
                txn = std::make_unique<pqxx::work>(conn);
            } else {
                txn = std::make_unique<pqxx::nontransaction>(conn);
            }
            const auto rows = txn->exec_prepared(
                "count_verify_failure", key, now, policy.failures, policy.baseS, policy.maxS,
                failed.phone, failed.client, failed.keyId, failed.user,
                toString(EventKind::VerifyFailed), toString(EventKind::Locked));
            // A returned row means the failure was counted. Without one nothing was counted or
            // written, and the lock's end is read separately below.
            if (!rows.empty()) {
                failure.counted = true;
                failure.lockedUntil = rows[0][1].as<std::int64_t>();
                // A lock that just began shows as a count back at 0 with an end in the future, the
                // same test by which the SQL writes its locked event. With now 1000, a count of 0
                // and an end of 1060 gives true; a count of 3 and an end of 0 gives false.
                failure.lockedNow = rows[0][0].as<std::int64_t>() == 0 && failure.lockedUntil > now;
                if (queue && failure.lockedNow) {
                    // Client, phone and user come from the failed attempt; time, kind and key are
                    // set anew. Only the queue gets this event, as the statement has already put
                    // the locked one in the trail.
                    ServerEvent locked = failed;
                    locked.time = now;
                    locked.kind = EventKind::Locked;
                    locked.key = key;
                    queueForRelyingParties(*txn, locked);
                }
                txn->commit();
                return;
            }
            const auto lock = txn->exec_prepared("verify_locked_until", key);
            // A key without a row has no lock, which is reported as 0.
            failure.lockedUntil = lock.empty() ? 0 : lock[0][0].as<std::int64_t>();
            txn->commit();
        });
        using R = Result<VerifyFailure>;
        return status ? R(failure) : R::failure(status.code(), status.error());
    }

    // On a thread of its own, never the pipeline's (whose continuation calls this).
    void countVerifyFailureAsync(const std::string& key, std::int64_t now,
                                 const LockoutPolicy& policy, const ServerEvent& failed,
                                 std::function<void(Result<VerifyFailure>)> done) override {
        // The blocking method run on a worker, where it may wait for a pooled connection and a row
        // lock without holding up the pipeline's other answers. The arguments are copied for the
        // worker, as in updatePhoneAsync.
        const bool queued = failures_.tryPost([this, key, now, policy, failed, done] {
            done(countVerifyFailure(key, now, policy, failed));
        });
        if (!queued) {
            done(Result<VerifyFailure>::failure(
                Errc::Database, "PostgreSQL: too many failed verifications queued"));
        }
    }

    Result<std::optional<BoundActivation>> boundActivation(const std::string& phone) override {
        std::optional<BoundActivation> found;
        auto status = runRead([&](pqxx::connection& conn) {
            // runRead may run this body twice, so whatever a first try left behind is dropped
            // before the second.
            found.reset();
            pqxx::nontransaction txn(conn);
            const auto rows = txn.exec_prepared("bound_activation", phone);
            if (!rows.empty()) {
                const auto& r = rows[0];
                found = BoundActivation{r[0].as<std::string>(), r[1].as<std::int64_t>(),
                                        optionalInt(r[2])};
            }
        });
        using R = Result<std::optional<BoundActivation>>;
        return status ? R(std::move(found)) : R::failure(status.code(), status.error());
    }

    Execution execution() const override { return Execution::Async; }

    Status prunePhones(std::int64_t before, std::int64_t now) override {
        return runWrite([&](pqxx::connection& conn) {
            // A single statement is atomic in itself, so it goes without BEGIN and COMMIT and
            // their round trips. Methods that send several statements which must stand or fall
            // together use pqxx::work and commit at the end.
            pqxx::nontransaction txn(conn);
            txn.exec_prepared("prune_phones", before, now);
        });
    }

    Result<bool> unlock(const std::string& key, const ServerEvent& unlocked) override {
        bool known = false;
        auto status = runWrite([&](pqxx::connection& conn) {
            pqxx::work txn(conn);
            // An unknown key is no error: the answer is false and no event is written.
            known = txn.exec_prepared("unlock", key).affected_rows() == 1;
            if (known) {
                writeEvents(txn, {unlocked});
            }
            txn.commit();
        });
        return status ? Result<bool>(known) : Result<bool>::failure(status.code(), status.error());
    }

    // Removes the key's binding and returns what was removed, with an event for each row. The
    // secret is left empty and the last step unset in the returned bindings, as neither is read. A
    // key without a binding gives an empty list and a success.
    Result<std::vector<Binding>> unbind(const std::string& key,
                                        const ServerEvent& unbound) override {
        std::vector<Binding> removed;
        auto status = runWrite([&](pqxx::connection& conn) {
            removed.clear();
            pqxx::work txn(conn);
            std::vector<ServerEvent> events;
            for (const auto& r : txn.exec_prepared("unbind", key)) {
                removed.push_back(Binding{r[0].as<std::string>(), "", r[1].as<std::string>(),
                                          r[2].as<std::string>(), r[3].as<std::string>(),
                                          r[4].as<std::string>(), r[5].as<std::int64_t>(),
                                          std::nullopt});
                events.push_back(unboundEvent(unbound, removed.back()));
            }
            writeEvents(txn, events);
            txn.commit();
        });
        // Done even when the write failed: if the connection broke during the commit, the removal
        // may still have taken place. Forgetting an entry without need costs only one more read.
        cache_.erase(key);
        using R = Result<std::vector<Binding>>;
        return status ? R(std::move(removed)) : R::failure(status.code(), status.error());
    }

    // A page of kEventsPage at a time: a trail of months is never held whole in memory.
    Status readEvents(std::int64_t since, const std::string& key,
                      const std::function<void(const ServerEvent&)>& row) override {
        std::int64_t after = 0;
        for (;;) {
            // Each page starts after the last row of the one before, by the row's own number
            // rather than an offset, so events added or pruned meanwhile neither shift nor repeat
            // a row. The pages are separate statements, and the connection is back in the pool
            // while `row` runs, so a slow reader holds none.
            pqxx::result rows;
            auto status = runRead([&](pqxx::connection& conn) {
                pqxx::nontransaction txn(conn);
                const auto page = static_cast<std::int64_t>(kEventsPage);
                rows = key.empty() ? txn.exec_prepared("events_page", since, after, page)
                                   : txn.exec_prepared("key_events_page", since, after, page, key);
            });
            if (!status) {
                return status;
            }
            for (const auto& r : rows) {
                const auto kind = eventKindOf(r[1].as<std::string>());
                // Ends the reading with a failure instead of skipping the row. The events before
                // it have been handed to `row` by then, so a caller must not take them for the
                // whole trail. The unknown name is cut to 40 characters for the message.
                if (!kind) {
                    return Status::failure(Errc::Database,
                                           "PostgreSQL: the audit trail holds an unknown event: " +
                                               r[1].as<std::string>().substr(0, 40));
                }
                row(ServerEvent{r[0].as<std::int64_t>(), *kind, r[2].as<std::string>(),
                                r[3].as<std::string>(), r[4].as<std::string>(),
                                r[5].as<std::string>(), r[6].as<std::string>(),
                                r[7].as<std::string>(), r[8].as<std::string>(),
                                r[9].as<std::string>(), r[10].as<std::string>()});
                // Column 11 is the row's place in the trail, from which the next page goes on.
                // Without this the loop would read the same page for ever.
                after = r[11].as<std::int64_t>();
            }
            // 25000 events take pages of 10000, 10000 and 5000. With exactly 20000 a third, empty
            // page is needed to see the end.
            if (rows.size() < kEventsPage) {
                return Status::success();
            }
        }
    }

    // `limit` bounds the rows of one call, which keeps the delete short. The number returned tells
    // the caller whether the limit was reached and another call may find more.
    Result<std::size_t> pruneEvents(std::int64_t before, std::size_t limit) override {
        std::size_t pruned = 0;
        auto status = runWrite([&](pqxx::connection& conn) {
            pqxx::nontransaction txn(conn);
            pruned = static_cast<std::size_t>(
                txn.exec_prepared("prune_events", before, static_cast<std::int64_t>(limit))
                    .affected_rows());
        });
        using R = Result<std::size_t>;
        return status ? R(pruned) : R::failure(status.code(), status.error());
    }

    // `from` goes along with `to`, and the answer is true only when exactly one row was changed.
    // Finding nothing to change is thus a false, not an error.
    Result<bool> replaceSecret(const std::string& phone, const std::string& from,
                               const std::string& to) override {
        bool replaced = false;
        auto status = runWrite([&](pqxx::connection& conn) {
            pqxx::nontransaction txn(conn);
            replaced = txn.exec_prepared("replace_secret", phone, from, to).affected_rows() == 1;
        });
        cache_.clear();  // the start's sealing, before any verification: no key to hand here
        return status ? Result<bool>(replaced)
                      : Result<bool>::failure(status.code(), status.error());
    }

    Result<std::vector<std::pair<std::string, std::string>>> pendingCodes() override {
        std::vector<std::pair<std::string, std::string>> out;
        auto status = runRead([&](pqxx::connection& conn) {
            // Cleared because the body may run twice: appending to what a lost first try had read
            // would give the same rows twice.
            out.clear();
            pqxx::nontransaction txn(conn);
            for (const auto& r : txn.exec_prepared("pending_codes")) {
                out.emplace_back(r[0].as<std::string>(), r[1].as<std::string>());
            }
        });
        using R = Result<std::vector<std::pair<std::string, std::string>>>;
        return status ? R(std::move(out)) : R::failure(status.code(), status.error());
    }

    // Works as replaceSecret does, but leaves the cache alone, since its entries hold a key, a
    // phone and a secret and no code.
    Result<bool> replaceCode(const std::string& key, const std::string& from,
                             const std::string& to) override {
        bool replaced = false;
        auto status = runWrite([&](pqxx::connection& conn) {
            pqxx::nontransaction txn(conn);
            replaced = txn.exec_prepared("replace_code", key, from, to).affected_rows() == 1;
        });
        return status ? Result<bool>(replaced)
                      : Result<bool>::failure(status.code(), status.error());
    }

    // Answers from memory with what runWrite and the continuations of the pipeline's two writes
    // have noted; the database is not asked.
    Status writeHealth() override { return health_.status(); }

    Result<std::vector<Binding>> bindings() override {
        std::vector<Binding> out;
        auto status = runRead([&](pqxx::connection& conn) {
            out.clear();
            pqxx::nontransaction txn(conn);
            for (const auto& r : txn.exec_prepared("bindings")) {
                // The secret is part of each binding here, unlike in the result of unbind. A NULL
                // last step becomes an empty optional.
                out.push_back(Binding{r[0].as<std::string>(), r[1].as<std::string>(),
                                      r[2].as<std::string>(), r[3].as<std::string>(),
                                      r[4].as<std::string>(), r[5].as<std::string>(),
                                      r[6].as<std::int64_t>(), optionalInt(r[7])});
            }
        });
        using R = Result<std::vector<Binding>>;
        return status ? R(std::move(out)) : R::failure(status.code(), status.error());
    }

    Result<StepsAhead> stepsAhead(std::int64_t after) override {
        StepsAhead ahead;
        auto status = runRead([&](pqxx::connection& conn) {
            pqxx::nontransaction txn(conn);
            const auto row = txn.exec_prepared("steps_ahead", after)[0];
            ahead = StepsAhead{row[0].as<std::size_t>(), row[1].as<std::int64_t>()};
        });
        using R = Result<StepsAhead>;
        return status ? R(ahead) : R::failure(status.code(), status.error());
    }

    Result<std::size_t> resetSteps(const std::string& key, std::int64_t after, std::int64_t to,
                                   const ServerEvent& reset) override {
        std::size_t changed = 0;
        auto status = run([&](pqxx::connection& conn) {
            pqxx::work txn(conn);
            std::vector<ServerEvent> events;
            for (const auto& r : txn.exec_prepared("reset_steps", after, to, key)) {
                // `reset` is the template: each changed binding gets a copy with its own phone and
                // key, so the trail names every one of them.
                ServerEvent e = reset;
                e.phone = r[0].as<std::string>();
                e.key = r[1].as<std::string>();
                events.push_back(std::move(e));
            }
            writeEvents(txn, events);
            txn.commit();
            // Set after the commit, so the count speaks only of changes that were kept.
            changed = events.size();
        });
        using R = Result<std::size_t>;
        return status ? R(changed) : R::failure(status.code(), status.error());
    }

    Result<std::size_t> putAccounts(const std::vector<Account>& accounts,
                                    const ServerEvent& event) override {
        std::size_t added = 0;
        auto status = runWrite([&](pqxx::connection& conn) {
            added = 0;
            pqxx::work txn(conn);
            std::vector<ServerEvent> events;
            for (const Account& a : accounts) {
                // Asked before the upsert, which would make the user known in any case. A user
                // listed twice counts once, since the second look sees the first upsert of the
                // same transaction. The event is written for every account in the list, also for
                // those that were only updated.
                added += txn.exec_prepared("select_account", a.user).empty() ? 1U : 0U;
                txn.exec_prepared("upsert_account", a.user, a.phone, a.key);
                events.push_back(
                    accountEvent(event, EventKind::AccountAdded, a.user, a.phone, a.key));
            }
            writeEvents(txn, events);
            txn.commit();
        });
        using R = Result<std::size_t>;
        return status ? R(added) : R::failure(status.code(), status.error());
    }

    Result<bool> removeAccount(const std::string& user, const ServerEvent& removed) override {
        bool known = false;
        auto status = runWrite([&](pqxx::connection& conn) {
            pqxx::work txn(conn);
            std::vector<ServerEvent> events;
            // The statement hands back the phone and key of what it removed, which the event needs
            // and which could not be looked up afterwards. No row means an unknown user: no event,
            // and the answer is false.
            for (const auto& r : txn.exec_prepared("remove_account", user)) {
                events.push_back(accountEvent(removed, EventKind::AccountRemoved, user,
                                              r[0].as<std::string>(), r[1].as<std::string>()));
            }
            known = !events.empty();
            writeEvents(txn, events);
            txn.commit();
        });
        return status ? Result<bool>(known) : Result<bool>::failure(status.code(), status.error());
    }

    Result<std::vector<Account>> accounts() override {
        std::vector<Account> out;
        auto status = runRead([&](pqxx::connection& conn) {
            out.clear();
            pqxx::nontransaction txn(conn);
            for (const auto& r : txn.exec_prepared("accounts")) {
                out.push_back(Account{r[0].as<std::string>(), r[1].as<std::string>(),
                                      r[2].as<std::string>()});
            }
        });
        using R = Result<std::vector<Account>>;
        return status ? R(std::move(out)) : R::failure(status.code(), status.error());
    }

    // Computes the key of every binding and account anew with `keyOf` and writes those that
    // differ, all in one transaction, so lookups by key never see a half-changed set. When nothing
    // differs no update is sent, and a repeated call returns 0.
    Result<std::size_t> rekeyPhones(
        const std::function<std::string(const std::string&)>& keyOf) override {
        std::size_t changed = 0;
        auto status = runWrite([&](pqxx::connection& conn) {
            changed = 0;
            pqxx::work txn(conn);
            // Part of the start, like the migration: not bounded as a request's statement is (it
            // reads every binding), and one process at a time, so that processes started
            // together neither wait on each other's rows past a bound nor lock them crosswise.
            txn.exec("SET LOCAL statement_timeout = 0");
            txn.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLockKey);
            // The keys that differ, sent in arrays of a few thousand: a database of a million
            // bindings from before keys is keyed in a few statements, not a million.
            const auto update = [&](const char* statement, const pqxx::result& rows, int name,
                                    int phone, int key) {
                // The two lists run in parallel: the entry at a place in `keys` belongs to the
                // name at the same place in `names`. They are filled, sent and cleared together,
                // or keys would land on the wrong rows.
                std::vector<std::string> names;
                std::vector<std::string> keys;
                const auto send = [&] {
                    // The last call after the loop may find nothing left. With 12000 keys to
                    // change the statements carry 5000, 5000 and 2000; with 10000 the second
                    // empties the lists and the last call stops here.
                    if (names.empty()) {
                        return;
                    }
                    txn.exec_prepared(statement, textArray({names.begin(), names.end()}),
                                      textArray({keys.begin(), keys.end()}));
                    changed += names.size();
                    names.clear();
                    keys.clear();
                };
                for (const auto& r : rows) {
                    std::string wanted = keyOf(r[phone].as<std::string>());
                    if (wanted != r[key].as<std::string>()) {
                        names.push_back(r[name].as<std::string>());
                        keys.push_back(std::move(wanted));
                    }
                    if (names.size() == kRekeyBatch) {
                        send();
                    }
                }
                send();
            };
            update("set_binding_keys", txn.exec_prepared("binding_keys"), 0, 0, 1);
            update("set_account_keys", txn.exec_prepared("accounts"), 0, 1, 2);
            txn.commit();
        });
        // The cache is looked up by key, so entries made under the old keys are of no use once
        // these have changed.
        cache_.clear();
        using R = Result<std::size_t>;
        return status ? R(changed) : R::failure(status.code(), status.error());
    }

    // The end of the key's hold as it is stored, or 0 when there is none. It is not compared with
    // the present time: an end already past may come back, and the caller has to judge it.
    Result<std::int64_t> rebindHold(const std::string& key) override {
        std::int64_t until = 0;
        auto status = runRead([&](pqxx::connection& conn) {
            pqxx::nontransaction txn(conn);
            const auto rows = txn.exec_prepared("select_rebind_hold", key);
            until = rows.empty() ? 0 : rows[0][0].as<std::int64_t>();
        });
        using R = Result<std::int64_t>;
        return status ? R(until) : R::failure(status.code(), status.error());
    }

    Status holdRebind(const std::string& key, std::int64_t until, std::int64_t now) override {
        return runWrite([&](pqxx::connection& conn) {
            pqxx::work txn(conn);
            // Old holds are cleared out whenever a new one is set, judged by the caller's `now`,
            // in the same transaction.
            txn.exec_prepared("prune_rebind_holds", now);
            txn.exec_prepared("upsert_rebind_hold", key, until);
            txn.commit();
        });
    }

    // Only reads: several processes may be given the same events. Which of them may deliver one is
    // settled by claimEvent.
    Result<std::vector<QueuedEvent>> dueEvents(std::int64_t now, std::size_t limit) override {
        std::vector<QueuedEvent> due;
        auto status = runRead([&](pqxx::connection& conn) {
            due.clear();
            pqxx::nontransaction txn(conn);
            for (const auto& r :
                 txn.exec_prepared("due_events", now, static_cast<std::int64_t>(limit))) {
                due.push_back(QueuedEvent{r[0].as<std::string>(), r[1].as<std::string>(),
                                          r[2].as<std::int64_t>(), r[3].as<std::int64_t>(),
                                          r[4].as<std::int64_t>()});
            }
        });
        using R = Result<std::vector<QueuedEvent>>;
        return status ? R(std::move(due)) : R::failure(status.code(), status.error());
    }

    // Settles which process delivers an event. The nextAt that was read goes along with the new
    // one: if two processes read an event due at 100 and the first moves it to 160, the second no
    // longer finds it at 100, changes no row and gets false. An event claimed but never dropped
    // comes due again at its new time.
    Result<bool> claimEvent(const QueuedEvent& event, std::int64_t nextAt) override {
        bool claimed = false;
        auto status = run([&](pqxx::connection& conn) {
            pqxx::nontransaction txn(conn);
            claimed =
                txn.exec_prepared("claim_event", event.id, event.nextAt, nextAt).affected_rows() ==
                1;
        });
        return status ? Result<bool>(claimed)
                      : Result<bool>::failure(status.code(), status.error());
    }

    // The number of rows is not looked at, so dropping an event that is already gone is a success.
    Status dropEvent(const std::string& id) override {
        return run([&](pqxx::connection& conn) {
            pqxx::nontransaction txn(conn);
            txn.exec_prepared("drop_event", id);
        });
    }

private:
    // The one place the events of a change are written, inside its transaction: to the trail,
    // and those the relying parties hear of to their queue.
    void writeEvents(pqxx::transaction_base& txn, const std::vector<ServerEvent>& events) const {
        for (const ServerEvent& e : events) {
            txn.exec_prepared("insert_event", e.time, toString(e.kind), e.phone, e.key, e.client,
                              e.keyId, e.user, e.device, e.platform, e.model, e.version);
            // Runs in the caller's transaction as well: if it throws, the trail's row and the
            // change itself are rolled back along with the queue's row.
            queueForRelyingParties(txn, e);
        }
    }

    // The relying parties' side of writeEvents alone, for a statement that wrote the trail's row
    // itself: queues `e` when they hear of its kind and a receiver is set.
    void queueForRelyingParties(pqxx::transaction_base& txn, const ServerEvent& e) const {
        if (!queueEvents_.load() || !forRelyingParties(e.kind)) {
            return;
        }
        const auto id = newEventId();
        if (!id) {
            // Caught by run, so the whole change fails rather than being kept with an event the
            // relying parties would never hear of.
            throw std::runtime_error("no random source for an event id");
        }
        std::vector<std::string> users;
        // Read inside the transaction, so the list already reflects the change being made: an
        // account removed a statement earlier is no longer in it.
        for (const auto& r : txn.exec_prepared("users_of_key", e.key)) {
            users.push_back(r[0].as<std::string>());
        }
        // The id is both the queued row's and part of the body, so a body sent more than once
        // carries the same id each time.
        txn.exec_prepared("queue_event", *id, relyingPartyBody(e, *id, users), e.time);
    }

    // Waits for an answer of the pipeline (on any thread but its own).
    template <typename T, typename Start>
    Result<T> wait(Start start) {
        // The pipeline's thread is the one that would bring the answer, so blocking it here would
        // stop every verification for good. An error is returned instead.
        if (pipeline_.onThread()) {
            return Result<T>::failure(Errc::Database,
                                      "PostgreSQL: a verification waited on its own pipeline");
        }
        // Returns when `start` has had its `done` called. Each path of the asynchronous methods
        // therefore has to call it, failures included, or the calling thread would wait for ever.
        return waitFor<Result<T>>(start);
    }

    // A statement that only reads goes once more on a fresh connection when its connection was
    // found lost: one the database ended just as it was taken, before the pool could see the
    // server's last message on it.
    template <typename F>
    Status runRead(F&& body) {
        // Passed on without std::forward, since the same body may be needed again below.
        Status status = run(body);
        // The message's beginning is the only sign of a lost connection, so it must match the text
        // in run word for word. A write is not tried again this way: when the connection broke
        // during a commit, nobody can tell whether it took effect, and a second run could count or
        // record twice.
        if (!status && status.error().rfind("PostgreSQL connection lost", 0) == 0) {
            status = run(body);
        }
        return status;
    }

    // run() for a write, whose outcome the health check hears of.
    template <typename F>
    Status runWrite(F&& body) {
        Status status = run(std::forward<F>(body));
        health_.note(status);
        return status;
    }

    // Runs `body` on a pooled connection; a connection that broke is not reused.
    template <typename F>
    Status run(F&& body) {
        // The lease is held for the length of this call and given back on each way out. The body
        // has to commit by itself; when it throws, its transaction object is gone before the
        // handlers below run, which rolls back what was not committed.
        auto lease = pool_.acquire();
        if (!lease) {
            return Status::failure(lease.code(), lease.error());
        }
        try {
            body(*lease.value());
            return Status::success();
        } catch (const pqxx::broken_connection& e) {
            // This handler must stay ahead of the general one, which would catch the same
            // exception and give it a message that runRead does not recognise.
            lease.value().discard();
            return Status::failure(Errc::Database, std::string("PostgreSQL connection lost: ") +
                                                       pgFirstLine(e.what()));
        } catch (const std::exception& e) {
            // An ordinary SQL error, such as a statement over its time limit, leaves the
            // connection usable and it goes back to the pool. One that closed without a
            // broken_connection being thrown is dropped here.
            if (!lease.value()->is_open()) {
                lease.value().discard();
            }
            return Status::failure(Errc::Database, "PostgreSQL: " + pgFirstLine(e.what()));
        }
    }

    const std::string url_;
    // Declared before pipeline_, whose last continuations still note their outcomes in it.
    WriteHealth health_;
    // Before the pipeline: its last continuations still keep what they read.
    BindingCache cache_;
    // Atomic because the destructor sets it on one thread while the fill reads it on another.
    std::atomic<bool> stopFill_{false};
    // Declared before failures_ so that it is destroyed after it: the workers' tasks borrow their
    // connections here.
    ConnectionPool<pqxx::connection> pool_;
    // Destroyed in reverse: the pipeline's last continuations may still hand work to failures_.
    WorkerPool failures_;
    PgPipeline pipeline_;
    std::thread fill_;  // last: joined first, in the destructor's body
};

}  // namespace

// The store is handed out only once its schema is up to date. The migration is also the first use
// of the database, so one that cannot be reached is reported here and not at the first request. On
// failure the store is destroyed, its threads with it.
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, std::size_t poolSize,
                                                 bool mustExist, std::int64_t timeoutMs,
                                                 const StoreTuning& tuning) {
    using R = Result<std::unique_ptr<Store>>;
    auto store = std::make_unique<PostgresStore>(url, poolSize, timeoutMs, tuning);
    if (auto status = store->migrate(mustExist); !status) {
        return R::failure(status.code(), status.error());
    }
    return R(std::move(store));
}

}  // namespace zel::server
