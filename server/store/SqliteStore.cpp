// The embedded backend: one SQLite file in WAL mode. Every write of the process runs on one
// thread and its one connection, in the order the callers come (so no writer of the process
// ever waits in SQLite's busy handler for another); the writes that queue up meanwhile share one
// commit. Reads run beside it on a pool of their own connections, which WAL never blocks. Several
// processes may still share the file: a phone transaction takes the write lock up front (BEGIN
// IMMEDIATE), so no two of them interleave.
//
// Checkpoints (copying the WAL back into the database file, with its two disk flushes) run on a
// thread of their own, never inside a commit of the writer: a commit only appends to the WAL.
// A commit that stored a binding is followed by a checkpoint that also truncates the WAL, and
// secure_delete zeroes what a write frees: the pages a binding's code passed through leave the
// files soon after (see scrub()).
//
// The file is watched: once the database's or its WAL's path no longer names the file opened (it
// was removed or replaced under the running service), every write is refused, since what it
// committed would be lost at the next start; a batch that committed just before is not
// acknowledged either.
//
// synchronous=NORMAL: a commit has handed its WAL frames to the kernel before anyone is answered,
// so an acknowledged write survives the process's crash; the WAL is flushed to the disk at each
// checkpoint, so an operating-system crash or a power cut can take back the commits since the
// last one. FULL would put a disk flush (milliseconds here) into every batch's answer.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/Log.h"
#include "server/store/ClientRows.h"
#include "server/store/ConnectionPool.h"
#include "server/store/RelyingPartyEvent.h"
#include "server/store/Store.h"
#include "server/store/StoreSql.h"
#include "server/store/WriteHealth.h"
#include "server/threads/QuietThread.h"

namespace zel::server {

namespace {

// How long a connection waits for a lock another holds before it gives up.
constexpr int kBusyTimeoutMs = 10000;

// SQLite's own busy handler sleeps 1, 2, 5, 10 ... 100 ms between its tries, so a writer that
// met a lock held for a fraction of a millisecond (a restarting checkpoint, another process's
// commit) slept for tens of milliseconds. This one tries again every 100 µs for the first
// 10 ms, then every millisecond, until `limit` milliseconds have passed.
struct BusyWait {
    int limitMs = kBusyTimeoutMs;
};

int busyWait(void* arg, int tries) {
    const int limitMs = static_cast<const BusyWait*>(arg)->limitMs;
    constexpr int kShortTries = 100;
    const std::int64_t waitedUs =
        tries < kShortTries ? std::int64_t{tries} * 100
                            : kShortTries * 100 + std::int64_t{tries - kShortTries} * 1000;
    if (waitedUs >= std::int64_t{limitMs} * 1000) {
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(tries < kShortTries ? 100 : 1000));
    return 1;
}

// A parameter is bound without a copy: what it views outlives the statement's run.
using Param = std::variant<std::string_view, std::int64_t>;

// "$n" placeholders become SQLite's numbered "?n".
std::string toSqlite(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '$') {
            c = '?';
        }
    }
    return out;
}

class SqliteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Connection {
public:
    explicit Connection(sqlite3* db) : db_(db) { sqlite3_busy_handler(db_, &busyWait, &busy_); }
    ~Connection() {
        for (auto& [text, stmt] : cache_) {
            sqlite3_finalize(stmt);
        }
        sqlite3_close_v2(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void execScript(std::string_view script) {
        char* message = nullptr;
        const std::string text(script);
        if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string error = message != nullptr ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            throw SqliteError(error);
        }
    }

    // How long a statement waits for a lock another connection holds.
    void waitForLocks(int limitMs) { busy_.limitMs = limitMs; }

    // The statement of `sql`, prepared once per connection and kept.
    sqlite3_stmt* prepare(std::string_view sql) {
        auto it = cache_.find(sql);
        if (it != cache_.end()) {
            sqlite3_reset(it->second);
            sqlite3_clear_bindings(it->second);
            return it->second;
        }
        const std::string text = toSqlite(sql);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr) !=
            SQLITE_OK) {
            throw SqliteError(sqlite3_errmsg(db_));
        }
        cache_.emplace(std::string(sql), stmt);
        return stmt;
    }

    // Runs one statement without parameters (a savepoint, a commit) through the cache: the
    // writer runs these for every write, and parsing them anew each time cost more than the
    // writes themselves.
    void exec(std::string_view sql) {
        sqlite3_stmt* stmt = prepare(sql);
        int rc = SQLITE_ROW;
        while (rc == SQLITE_ROW) {
            rc = sqlite3_step(stmt);
        }
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) {
            throw SqliteError(sqlite3_errmsg(db_));
        }
    }

    // exec() for the paths that cannot throw (a rollback on the way out): false on failure.
    bool tryExec(std::string_view sql) noexcept {
        try {
            exec(sql);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    sqlite3* db() const { return db_; }

    // Inside a batch of writes the connection's transaction is already open: a Transaction
    // becomes a savepoint within it.
    bool inBatch() const { return batch_; }
    void setBatch(bool batch) { batch_ = batch; }

private:
    sqlite3* db_;
    BusyWait busy_;
    std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
    bool batch_ = false;
};

// One run of a cached statement: binds, steps row by row, resets when done.
class Query {
public:
    Query(Connection& conn, std::string_view sql, std::initializer_list<Param> params)
        : conn_(conn), stmt_(conn.prepare(sql)) {
        int index = 1;
        for (const auto& param : params) {
            int rc = SQLITE_OK;
            if (const auto* text = std::get_if<std::string_view>(&param)) {
                rc = sqlite3_bind_text(stmt_, index, text->data(), static_cast<int>(text->size()),
                                       SQLITE_STATIC);
            } else {
                rc = sqlite3_bind_int64(stmt_, index, std::get<std::int64_t>(param));
            }
            if (rc != SQLITE_OK) {
                throw SqliteError(sqlite3_errmsg(conn_.db()));
            }
            ++index;
        }
    }
    ~Query() { sqlite3_reset(stmt_); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // True while a row is there.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        throw SqliteError(sqlite3_errmsg(conn_.db()));
    }
    void run() {
        while (step()) {
        }
    }
    std::int64_t changes() const { return sqlite3_changes64(conn_.db()); }

    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string text(int column) const {
        const auto* data = sqlite3_column_text(stmt_, column);
        const int size = sqlite3_column_bytes(stmt_, column);
        return data == nullptr ? std::string()
                               : std::string(reinterpret_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
    }

private:
    Connection& conn_;
    sqlite3_stmt* stmt_;
};

// BEGIN IMMEDIATE ... COMMIT (a savepoint inside a batch), rolled back when left without
// commit().
// The statements of one read see one snapshot of the database (inside a batch, the batch's).
class ReadSnapshot {
public:
    explicit ReadSnapshot(Connection& conn) : conn_(conn), begun_(!conn.inBatch()) {
        if (begun_) {
            conn_.exec("BEGIN");
        }
    }
    ~ReadSnapshot() {
        if (begun_) {
            conn_.tryExec("ROLLBACK");
        }
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    Connection& conn_;
    bool begun_;
};

class Transaction {
public:
    explicit Transaction(Connection& conn) : conn_(conn), nested_(conn.inBatch()) {
        conn_.exec(nested_ ? "SAVEPOINT txn" : "BEGIN IMMEDIATE");
    }
    ~Transaction() {
        if (!done_) {
            if (nested_) {
                if (conn_.tryExec("ROLLBACK TO txn")) {
                    conn_.tryExec("RELEASE txn");
                }
            } else {
                conn_.tryExec("ROLLBACK");
            }
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        conn_.exec(nested_ ? "RELEASE txn" : "COMMIT");
        done_ = true;
    }

private:
    Connection& conn_;
    bool nested_;
    bool done_ = false;
};

Result<std::unique_ptr<Connection>> openConnection(const std::string& path) {
    using R = Result<std::unique_ptr<Connection>>;
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        return R::failure(Errc::Database, "cannot open the SQLite database: " + error);
    }
    auto conn = std::make_unique<Connection>(db);
    try {
        conn->execScript(
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON;");
    } catch (const std::exception& e) {
        return R::failure(Errc::Database,
                          std::string("cannot set up the SQLite database: ") + e.what());
    }
    return R(std::move(conn));
}

// A migration in SQLite's words: its counted id column is "INTEGER PRIMARY KEY".
std::string sqliteSchema(std::string_view migration) {
    std::string text(migration);
    constexpr std::string_view from = "BIGSERIAL PRIMARY KEY";
    constexpr std::string_view to = "INTEGER PRIMARY KEY";
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// PRAGMA quick_check: damaged pages stop the start instead of answering some phones wrongly.
void checkIntegrity(Connection& conn) {
    Query q(conn, "PRAGMA quick_check", {});
    std::string verdict;
    if (q.step()) {
        verdict = q.text(0);
    }
    if (verdict != "ok") {
        throw SqliteError("the database fails its integrity check (PRAGMA quick_check): " +
                          verdict.substr(0, 200));
    }
}

// Which file a path names: its device and inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

enum class FileSeen { Same, Removed, Replaced };

// std::nullopt when the path names no file (or cannot be read).
std::optional<FileId> fileIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
}

// Errors other than a missing file say nothing about the file: it is taken as still there.
FileSeen seeFile(const std::string& path, const FileId& opened) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? FileSeen::Removed : FileSeen::Same;
    }
    return FileId{st.st_dev, st.st_ino} == opened ? FileSeen::Same : FileSeen::Replaced;
}

class SqliteStore final : public Store {
public:
    SqliteStore(std::string path, std::size_t poolSize, const StoreTuning& tuning)
        : path_(path),
          writerCacheKb_(tuning.sqliteCacheMb * 1024),
          restartPages_(tuning.sqliteWalRestartPages),
          readers_([path] { return openConnection(path); }, poolSize),
          writerThread_(startQuietThread([this] { writerLoop(); })),
          checkpointThread_(startQuietThread([this] { checkpointLoop(); })) {}
    ~SqliteStore() override {
        {
            std::lock_guard lock(queueMutex_);
            stopping_ = true;
        }
        queued_.notify_one();
        writerThread_.join();
        {
            std::lock_guard lock(checkpointMutex_);
            checkpointStopping_ = true;
        }
        checkpointDue_.notify_one();
        checkpointThread_.join();
    }
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    const char* backend() const override { return "sqlite"; }

    Status migrate(bool mustExist) {
        return run([mustExist](Connection& conn) {
            checkIntegrity(conn);
            conn.execScript(sql::kCreateVersionTable);
            Transaction txn(conn);
            std::int64_t version = 0;
            {
                Query q(conn, sql::kSelectVersion, {});
                if (q.step()) {
                    version = q.integer(0);
                }
            }
            if (version == 0 && mustExist) {
                throw SqliteError(
                    "the database holds no tables, but the data folder remembers one was made");
            }
            for (auto n = static_cast<std::size_t>(version); n < sql::kMigrations.size(); ++n) {
                conn.execScript(sqliteSchema(sql::kMigrations[n]));
                Query(conn, sql::kInsertVersion, {static_cast<std::int64_t>(n + 1)}).run();
            }
            txn.commit();
        });
    }

    Status updatePhone(const std::string& phone, const std::string& client, std::int64_t day,
                       const std::function<bool(PhoneTxn&)>& change) override {
        return run([&](Connection& conn) {
            Transaction txn(conn);
            PhoneTxn state;
            Query(conn, sql::kInsertPhone, {phone}).run();
            {
                Query q(conn, sql::kSelectPhone, {phone});
                if (q.step()) {
                    state.phone = PhoneRecord{q.text(0),    q.integer(1), q.integer(2),
                                              q.integer(3), q.integer(4), q.integer(5),
                                              q.integer(6), q.integer(7), q.integer(8)};
                }
            }
            const ClientRows rows(client, state.client);
            for (const auto& [key, sends] : rows.rows) {
                Query(conn, sql::kInsertClient, {key, day}).run();
                Query q(conn, sql::kSelectClient, {key, day});
                if (q.step()) {
                    *sends = q.integer(0);
                }
            }
            state.keyBound = [&conn, &phone] {
                return Query(conn, sql::kKeyBound, {phone}).step();
            };
            if (!change(state)) {
                return;  // rolled back
            }
            const auto& p = state.phone;
            Query(conn, sql::kUpdatePhone,
                  {phone, p.code, p.codeExpires, p.lastSend, p.sendDay, p.daySends, p.failures,
                   p.lockouts, p.lockedUntil, p.lastSeen})
                .run();
            for (const auto& [key, sends] : rows.rows) {
                Query(conn, sql::kUpdateClient, {key, day, *sends}).run();
            }
            if (!client.empty()) {
                Query(conn, sql::kPruneClients, {day}).run();
            }
            if (state.bind) {
                const auto& b = *state.bind;
                Query(conn, sql::kUpsertBinding,
                      {b.phone, b.secret, b.device, b.platform, b.model, b.version, b.boundAt,
                       b.lastStep.value_or(0), phone})
                    .run();
                secretsMoved_ = true;
            }
            writeEvents(conn, state.events);
            txn.commit();
        });
    }

    Result<bool> rememberSignature(const std::string& sign, std::int64_t expires, std::int64_t now,
                                   const MonotonicTime& mono) override {
        bool fresh = false;
        auto status = run([&](Connection& conn) {
            Transaction txn(conn);
            Query(conn, sql::kPruneSignatures, {now, mono.clock, mono.now}).run();
            Query q(conn, sql::kInsertSignature,
                    {sign, expires, mono.clock, mono.now + (expires - now)});
            q.run();
            fresh = q.changes() == 1;
            txn.commit();
        });
        return status ? Result<bool>(fresh) : Result<bool>::failure(status.code(), status.error());
    }

    Result<std::optional<VerifyState>> verifyState(const std::string& phone,
                                                   const std::string& key) override {
        std::optional<VerifyState> state;
        auto status = read([&](Connection& conn) {
            Query q(conn, sql::kVerifyState, {phone, key});
            if (q.step()) {
                state = stateOf(q, key);
            }
        });
        using R = Result<std::optional<VerifyState>>;
        return status ? R(state) : R::failure(status.code(), status.error());
    }

    Result<std::optional<VerifyState>> verifyUserState(const std::string& user) override {
        std::optional<VerifyState> state;
        auto status = read([&](Connection& conn) {
            Query q(conn, sql::kVerifyUserState, {user});
            if (q.step()) {
                state = stateOf(q, q.text(5));
            }
        });
        using R = Result<std::optional<VerifyState>>;
        return status ? R(state) : R::failure(status.code(), status.error());
    }

    Result<bool> acceptStep(const std::string& phone, const std::string& key, std::int64_t step,
                            std::int64_t now, const ServerEvent& event) override {
        bool accepted = false;
        auto status = run([&](Connection& conn) {
            Transaction txn(conn);
            Query q(conn, sql::kAcceptStep, {phone, step, key, now});
            q.run();
            accepted = q.changes() == 1;
            if (accepted) {
                Query(conn, sql::kClearFailures, {key}).run();
                ServerEvent ok = event;
                ok.kind = EventKind::VerifyOk;
                writeVerifyOk(conn, ok, phone);
            }
            txn.commit();
        });
        return status ? Result<bool>(accepted)
                      : Result<bool>::failure(status.code(), status.error());
    }

    Result<VerifyFailure> countVerifyFailure(const std::string& key, std::int64_t now,
                                             const LockoutPolicy& policy,
                                             const ServerEvent& failed) override {
        VerifyFailure failure;
        auto status = run([&](Connection& conn) {
            failure = VerifyFailure{};
            Transaction txn(conn);
            {
                Query q(conn, sql::kCountVerifyFailure,
                        {key, now, policy.failures, policy.baseS, policy.maxS});
                if (q.step()) {
                    failure.counted = true;
                    failure.lockedUntil = q.integer(1);
                    failure.lockedNow = q.integer(0) == 0 && failure.lockedUntil > now;
                }
            }
            if (failure.counted) {
                std::vector<ServerEvent> events = {failed};
                if (failure.lockedNow) {
                    events.push_back(failed);
                    events.back().kind = EventKind::Locked;
                }
                writeEvents(conn, events);
            } else {
                Query q(conn, sql::kVerifyLockedUntil, {key});
                failure.lockedUntil = q.step() ? q.integer(0) : 0;
            }
            txn.commit();
        });
        using R = Result<VerifyFailure>;
        return status ? R(failure) : R::failure(status.code(), status.error());
    }

    Result<std::optional<BoundActivation>> boundActivation(const std::string& phone) override {
        std::optional<BoundActivation> found;
        auto status = read([&](Connection& conn) {
            Query q(conn, sql::kBoundActivation, {phone});
            if (q.step()) {
                found = BoundActivation{
                    q.text(0), q.integer(1),
                    q.isNull(2) ? std::nullopt : std::optional<std::int64_t>(q.integer(2))};
            }
        });
        using R = Result<std::optional<BoundActivation>>;
        return status ? R(std::move(found)) : R::failure(status.code(), status.error());
    }

    Status prunePhones(std::int64_t before, std::int64_t now) override {
        return run([&](Connection& conn) { Query(conn, sql::kPrunePhones, {before, now}).run(); });
    }

    Result<bool> unlock(const std::string& key, const ServerEvent& unlocked) override {
        bool known = false;
        auto status = run([&](Connection& conn) {
            Transaction txn(conn);
            Query q(conn, sql::kUnlock, {key});
            q.run();
            known = q.changes() == 1;
            if (known) {
                writeEvents(conn, {unlocked});
            }
            txn.commit();
        });
        return status ? Result<bool>(known) : Result<bool>::failure(status.code(), status.error());
    }

    Result<StepsAhead> stepsAhead(std::int64_t after) override {
        StepsAhead ahead;
        auto status = read([&](Connection& conn) {
            Query q(conn, sql::kStepsAhead, {after});
            if (q.step()) {
                ahead = StepsAhead{static_cast<std::size_t>(q.integer(0)), q.integer(1)};
            }
        });
        using R = Result<StepsAhead>;
        return status ? R(ahead) : R::failure(status.code(), status.error());
    }

    Result<std::size_t> resetSteps(const std::string& key, std::int64_t after, std::int64_t to,
                                   const ServerEvent& reset) override {
        std::size_t changed = 0;
        auto status = run([&](Connection& conn) {
            Transaction txn(conn);
            std::vector<ServerEvent> events;
            {
                Query q(conn, sql::kResetSteps, {after, to, key});
                while (q.step()) {
                    ServerEvent e = reset;
                    e.phone = q.text(0);
                    e.key = q.text(1);
                    events.push_back(std::move(e));
                }
            }
            writeEvents(conn, events);
            txn.commit();
            changed = events.size();
        });
        using R = Result<std::size_t>;
        return status ? R(changed) : R::failure(status.code(), status.error());
    }

    Result<std::vector<Binding>> unbind(const std::string& key,
                                        const ServerEvent& unbound) override {
        std::vector<Binding> removed;
        auto status = run([&](Connection& conn) {
            removed.clear();
            Transaction txn(conn);
            std::vector<ServerEvent> events;
            std::vector<std::int64_t> latest;  // each removed binding's latest verification
            {
                Query q(conn, sql::kSqliteUnbind, {key});
                while (q.step()) {
                    removed.push_back(Binding{q.text(0), "", q.text(1), q.text(2), q.text(3),
                                              q.text(4), q.integer(5), std::nullopt});
                    events.push_back(unboundEvent(unbound, removed.back()));
                    latest.push_back(q.integer(6));
                }
            }
            writeEvents(conn, events, &latest);
            txn.commit();
        });
        using R = Result<std::vector<Binding>>;
        return status ? R(std::move(removed)) : R::failure(status.code(), status.error());
    }

    Status readEvents(std::int64_t since, const std::string& key,
                      const std::function<void(const ServerEvent&)>& row) override {
        if (!key.empty()) {
            return readKeyEvents(since, key, row);
        }
        return read([&](Connection& conn) {
            Query q(conn, sql::kEvents, {since});
            while (q.step()) {
                row(eventOf(q));
            }
        });
    }

    // A key's events: those but the verifications by the index, the verifications by following
    // their chains back from each binding of the key and from each unbound row, as far as the
    // trail reaches (pruned rows end a chain) and no earlier than `since`; all in the order
    // written, read in one snapshot.
    Status readKeyEvents(std::int64_t since, const std::string& key,
                         const std::function<void(const ServerEvent&)>& row) {
        std::map<std::int64_t, ServerEvent> found;
        auto status = read([&](Connection& conn) {
            found.clear();
            ReadSnapshot snapshot(conn);
            std::vector<std::int64_t> chains;
            {
                Query q(conn, sql::kSqliteKeyChanges, {since, key});
                while (q.step()) {
                    ServerEvent e = eventOf(q);
                    if (e.kind == EventKind::Unbound && q.integer(12) != 0) {
                        chains.push_back(q.integer(12));
                    }
                    found.emplace(q.integer(11), std::move(e));
                }
            }
            {
                Query q(conn, sql::kSqliteAuditHeads, {key});
                while (q.step()) {
                    chains.push_back(q.integer(0));
                }
            }
            for (std::int64_t id : chains) {
                while (id != 0 && !found.contains(id)) {
                    Query q(conn, sql::kSqliteEventById, {id});
                    if (!q.step() || q.integer(0) < since) {
                        break;
                    }
                    ServerEvent e = eventOf(q);
                    if (e.kind != EventKind::VerifyOk) {
                        throw SqliteError("the audit trail's chain of verifications is broken");
                    }
                    id = q.integer(12);
                    if (e.key == key) {
                        found.emplace(q.integer(11), std::move(e));
                    }
                }
            }
        });
        if (!status) {
            return status;
        }
        for (const auto& [id, e] : found) {
            row(e);
        }
        return Status::success();
    }

    // A row of the trail's first eleven columns.
    static ServerEvent eventOf(const Query& q) {
        const auto kind = eventKindOf(q.text(1));
        if (!kind) {
            throw SqliteError("the audit trail holds an unknown event: " + q.text(1).substr(0, 40));
        }
        return ServerEvent{q.integer(0), *kind,     q.text(2), q.text(3), q.text(4), q.text(5),
                           q.text(6),    q.text(7), q.text(8), q.text(9), q.text(10)};
    }

    Result<std::size_t> pruneEvents(std::int64_t before, std::size_t limit) override {
        std::size_t pruned = 0;
        auto status = run([&](Connection& conn) {
            Query q(conn, sql::kPruneEvents, {before, static_cast<std::int64_t>(limit)});
            q.run();
            pruned = static_cast<std::size_t>(q.changes());
        });
        using R = Result<std::size_t>;
        return status ? R(pruned) : R::failure(status.code(), status.error());
    }

    Result<bool> replaceSecret(const std::string& phone, const std::string& from,
                               const std::string& to) override {
        bool replaced = false;
        auto status = run([&](Connection& conn) {
            Query q(conn, sql::kReplaceSecret, {phone, from, to});
            q.run();
            replaced = q.changes() == 1;
        });
        return status ? Result<bool>(replaced)
                      : Result<bool>::failure(status.code(), status.error());
    }

    Result<std::vector<std::pair<std::string, std::string>>> pendingCodes() override {
        std::vector<std::pair<std::string, std::string>> out;
        auto status = read([&](Connection& conn) {
            Query q(conn, sql::kPendingCodes, {});
            while (q.step()) {
                out.emplace_back(q.text(0), q.text(1));
            }
        });
        using R = Result<std::vector<std::pair<std::string, std::string>>>;
        return status ? R(std::move(out)) : R::failure(status.code(), status.error());
    }

    Result<bool> replaceCode(const std::string& key, const std::string& from,
                             const std::string& to) override {
        bool replaced = false;
        auto status = run([&](Connection& conn) {
            Query q(conn, sql::kReplaceCode, {key, from, to});
            q.run();
            replaced = q.changes() == 1;
        });
        return status ? Result<bool>(replaced)
                      : Result<bool>::failure(status.code(), status.error());
    }

    // A checkpoint of the whole WAL into the database file, the WAL then truncated, waited for.
    Status scrub() override {
        std::unique_lock lock(checkpointMutex_);
        const std::uint64_t ticket = askTruncate(lock);
        truncated_.wait(lock, [&] { return truncateDone_ >= ticket; });
        return truncateStatus_;
    }

    Status writeHealth() override {
        filesLost();
        return health_.status();
    }

    // Notes the files just opened, which every later write must still find at their paths.
    void rememberFiles() {
        databaseId_ = fileIdOf(path_);
        walId_ = fileIdOf(path_ + "-wal");
    }

    Execution execution() const override { return Execution::Writer; }

    void runOnWriter(std::function<void()> work, std::function<void(bool)> finished) override {
        if (onWriterThread()) {  // already inside a batch: part of it
            work();
            finished(true);
            return;
        }
        auto job = std::make_unique<WriteJob>();
        job->body = [work = std::move(work)](Connection&) { work(); };
        job->finished = std::move(finished);
        {
            std::unique_lock lock(queueMutex_);
            if (stopping_) {  // the writer is gone: nothing runs
                lock.unlock();
                job->finished(false);
                return;
            }
            queue_.push_back(job.release());
        }
        queued_.notify_one();
    }

    Result<std::vector<Binding>> bindings() override {
        std::vector<Binding> out;
        auto status = read([&](Connection& conn) {
            Query q(conn, sql::kBindings, {});
            while (q.step()) {
                out.push_back(Binding{
                    q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5), q.integer(6),
                    q.isNull(7) ? std::nullopt : std::optional<std::int64_t>(q.integer(7))});
            }
        });
        using R = Result<std::vector<Binding>>;
        return status ? R(std::move(out)) : R::failure(status.code(), status.error());
    }

    Result<std::size_t> putAccounts(const std::vector<Account>& accounts,
                                    const ServerEvent& event) override {
        std::size_t added = 0;
        auto status = run([&](Connection& conn) {
            added = 0;
            Transaction txn(conn);
            std::vector<ServerEvent> events;
            for (const Account& a : accounts) {
                {
                    Query q(conn, sql::kSelectAccount, {a.user});
                    added += q.step() ? 0U : 1U;
                }
                Query(conn, sql::kUpsertAccount, {a.user, a.phone, a.key}).run();
                events.push_back(
                    accountEvent(event, EventKind::AccountAdded, a.user, a.phone, a.key));
            }
            writeEvents(conn, events);
            txn.commit();
        });
        using R = Result<std::size_t>;
        return status ? R(added) : R::failure(status.code(), status.error());
    }

    Result<bool> removeAccount(const std::string& user, const ServerEvent& removed) override {
        bool known = false;
        auto status = run([&](Connection& conn) {
            Transaction txn(conn);
            std::vector<ServerEvent> events;
            {
                Query q(conn, sql::kRemoveAccount, {user});
                while (q.step()) {
                    events.push_back(accountEvent(removed, EventKind::AccountRemoved, user,
                                                  q.text(0), q.text(1)));
                }
            }
            known = !events.empty();
            writeEvents(conn, events);
            txn.commit();
        });
        return status ? Result<bool>(known) : Result<bool>::failure(status.code(), status.error());
    }

    Result<std::vector<Account>> accounts() override {
        std::vector<Account> out;
        auto status = read([&](Connection& conn) {
            Query q(conn, sql::kAccounts, {});
            while (q.step()) {
                out.push_back(Account{q.text(0), q.text(1), q.text(2)});
            }
        });
        using R = Result<std::vector<Account>>;
        return status ? R(std::move(out)) : R::failure(status.code(), status.error());
    }

    Result<std::size_t> rekeyPhones(
        const std::function<std::string(const std::string&)>& keyOf) override {
        std::size_t changed = 0;
        auto status = run([&](Connection& conn) {
            changed = 0;
            Transaction txn(conn);
            std::vector<std::pair<std::string, std::string>> bindingKeys;
            std::vector<std::pair<std::string, std::string>> accountKeys;
            {
                Query q(conn, sql::kBindingKeys, {});
                while (q.step()) {
                    if (std::string key = keyOf(q.text(0)); key != q.text(1)) {
                        bindingKeys.emplace_back(q.text(0), std::move(key));
                    }
                }
            }
            {
                Query q(conn, sql::kAccounts, {});
                while (q.step()) {
                    if (std::string key = keyOf(q.text(1)); key != q.text(2)) {
                        accountKeys.emplace_back(q.text(0), std::move(key));
                    }
                }
            }
            for (const auto& [phone, key] : bindingKeys) {
                Query(conn, sql::kSetBindingKey, {phone, key}).run();
            }
            for (const auto& [user, key] : accountKeys) {
                Query(conn, sql::kSetAccountKey, {user, key}).run();
            }
            changed = bindingKeys.size() + accountKeys.size();
            txn.commit();
        });
        using R = Result<std::size_t>;
        return status ? R(changed) : R::failure(status.code(), status.error());
    }

    Result<std::int64_t> rebindHold(const std::string& key) override {
        std::int64_t until = 0;
        auto status = read([&](Connection& conn) {
            Query q(conn, sql::kSelectRebindHold, {key});
            until = q.step() ? q.integer(0) : 0;
        });
        using R = Result<std::int64_t>;
        return status ? R(until) : R::failure(status.code(), status.error());
    }

    Status holdRebind(const std::string& key, std::int64_t until, std::int64_t now) override {
        return run([&](Connection& conn) {
            Transaction txn(conn);
            Query(conn, sql::kPruneRebindHolds, {now}).run();
            Query(conn, sql::kUpsertRebindHold, {key, until}).run();
            txn.commit();
        });
    }

    Result<std::vector<QueuedEvent>> dueEvents(std::int64_t now, std::size_t limit) override {
        std::vector<QueuedEvent> due;
        auto status = read([&](Connection& conn) {
            due.clear();
            Query q(conn, sql::kDueEvents, {now, static_cast<std::int64_t>(limit)});
            while (q.step()) {
                due.push_back(
                    QueuedEvent{q.text(0), q.text(1), q.integer(2), q.integer(3), q.integer(4)});
            }
        });
        using R = Result<std::vector<QueuedEvent>>;
        return status ? R(std::move(due)) : R::failure(status.code(), status.error());
    }

    Result<bool> claimEvent(const QueuedEvent& event, std::int64_t nextAt) override {
        bool claimed = false;
        auto status = run([&](Connection& conn) {
            Query q(conn, sql::kClaimEvent, {event.id, event.nextAt, nextAt});
            q.run();
            claimed = q.changes() == 1;
        });
        return status ? Result<bool>(claimed)
                      : Result<bool>::failure(status.code(), status.error());
    }

    Status dropEvent(const std::string& id) override {
        return run([&](Connection& conn) { Query(conn, sql::kDropEvent, {id}).run(); });
    }

private:
    // The one place the events of a change are written, inside its transaction: to the trail,
    // and those the relying parties hear of to their queue.
    // With `latest`, each row also holds the latest verification of the binding it removed.
    void writeEvents(Connection& conn, const std::vector<ServerEvent>& events,
                     const std::vector<std::int64_t>* latest = nullptr) const {
        for (std::size_t n = 0; n < events.size(); ++n) {
            const ServerEvent& e = events[n];
            Query(conn, sql::kSqliteInsertLinkedEvent,
                  {e.time, toString(e.kind), e.phone, e.key, e.client, e.keyId, e.user, e.device,
                   e.platform, e.model, e.version, latest != nullptr ? latest->at(n) : 0})
                .run();
            if (!queueEvents_.load() || !forRelyingParties(e.kind)) {
                continue;
            }
            const auto id = newEventId();
            if (!id) {
                throw SqliteError("no random source for an event id");
            }
            std::vector<std::string> users;
            {
                Query q(conn, sql::kUsersOfKey, {e.key});
                while (q.step()) {
                    users.push_back(q.text(0));
                }
            }
            const std::string body = relyingPartyBody(e, *id, users);
            Query(conn, sql::kQueueEvent, {*id, body, e.time}).run();
        }
    }

    // A verification's row in the trail, chained to the binding of `boundPhone` (never one the
    // relying parties hear of).
    static void writeVerifyOk(Connection& conn, const ServerEvent& e,
                              const std::string& boundPhone) {
        Query(conn, sql::kSqliteInsertVerifyOk,
              {e.time, toString(e.kind), e.phone, e.key, e.client, e.keyId, e.user, e.device,
               e.platform, e.model, e.version, boundPhone})
            .run();
        Query(conn, sql::kSqliteSetAuditHead, {boundPhone}).run();
    }

    // A verification's row: phone, secret, last step, failures, lock end.
    static VerifyState stateOf(const Query& q, std::string key) {
        return VerifyState{
            q.text(0),    std::move(key),
            q.text(1),    q.isNull(2) ? std::nullopt : std::optional<std::int64_t>(q.integer(2)),
            q.integer(3), q.integer(4)};
    }

    // A write waiting for the writer thread, and its outcome: a caller waits for `done`, or
    // (handed over with runOnWriter) the writer calls `finished` and deletes the job.
    struct WriteJob {
        std::function<void(Connection&)> body;
        std::function<void(bool)> finished;
        Status status = Status::success();
        bool done = false;
        std::condition_variable doneChanged;
    };

    bool onWriterThread() const { return std::this_thread::get_id() == writerThread_.get_id(); }

    // Runs a write on the writer thread, after the writes queued before it, and waits for its
    // outcome: success only once it is committed. SQLite's errors become a failure here. On the
    // writer thread itself (work handed over with runOnWriter) the write joins the open batch.
    template <typename F>
    Status run(F&& body) {
        if (onWriterThread()) {
            if (!writer_ || !writer_->inBatch() || sqlite3_get_autocommit(writer_->db()) != 0) {
                return Status::failure(Errc::Database,
                                       "SQLite: the batch's transaction was rolled back");
            }
            return guarded(*writer_, body);
        }
        WriteJob job;
        job.body = [&body](Connection& conn) { body(conn); };
        std::unique_lock lock(queueMutex_);
        queue_.push_back(&job);
        queued_.notify_one();
        job.doneChanged.wait(lock, [&] { return job.done; });
        return job.status;
    }

    // The writer thread: it takes every write queued so far and commits them together, each
    // in a savepoint of its own, so one commit serves many requests and a failed write rolls
    // back only itself.
    // Called by SQLite on the writer thread after each commit, with the WAL's length in pages.
    static int walCommitted(void* self, sqlite3*, const char*, int pages) {
        if (pages >= kCheckpointPages) {
            auto* store = static_cast<SqliteStore*>(self);
            {
                std::lock_guard lock(store->checkpointMutex_);
                store->checkpointWanted_ = true;
                store->walPages_ = pages;
            }
            store->checkpointDue_.notify_one();
        }
        return SQLITE_OK;
    }

    // The checkpoint thread: a passive checkpoint on a connection of its own whenever the WAL
    // has grown past kCheckpointPages. It never takes the write lock, so the writer goes on
    // committing meanwhile; once it has copied every frame, the writer's next commit starts
    // the WAL from its beginning again.
    //
    // That start needs a moment when no reader is still reading from the WAL, which a steady
    // stream of verifications never leaves (their reads overlap), so the WAL would grow for as
    // long as the load lasts: gigabytes in seconds, written to ever new places of the file. Once
    // it is restartPages_ long, the checkpoint restarts it instead (RESTART: the writer waits
    // while the last frames are copied and flushed and the readers of older frames finish, a few
    // milliseconds after the passive checkpoints before it). The file keeps its length (cutting a
    // long WAL stalled the writer for 200 ms); a truncating checkpoint, after each binding, gives
    // the space back.
    //
    // Asked to truncate (after a binding, or by scrub()), it checkpoints in TRUNCATE mode instead:
    // it waits for the writer and the readers to let go, copies every frame and cuts the WAL to
    // nothing, so the frames of the pages a code passed through are gone from the files too.
    void checkpointLoop() {
        std::unique_ptr<Connection> conn;
        std::unique_lock lock(checkpointMutex_);
        for (;;) {
            checkpointDue_.wait(
                lock, [&] { return checkpointStopping_ || checkpointWanted_ || truncateWanted_; });
            if (checkpointStopping_) {
                truncateDone_ = truncateAsked_;
                truncateStatus_ = Status::failure(Errc::Database, "SQLite: the store is closing");
                truncated_.notify_all();
                return;
            }
            const bool truncate = truncateWanted_;
            const bool restart = walPages_ >= restartPages_;
            const std::uint64_t serving = truncateAsked_;
            checkpointWanted_ = false;
            walPages_ = 0;
            truncateWanted_ = false;
            lock.unlock();
            Status outcome = Status::success();
            if (!conn) {
                auto opened = openConnection(path_);
                if (opened) {
                    conn = std::move(opened.value());
                } else {
                    logf("SQLite checkpoint: %s", opened.error().c_str());
                }
            }
            if (conn) {
                int walFrames = 0;
                int copied = 0;
                int rc = sqlite3_wal_checkpoint_v2(
                    conn->db(), nullptr,
                    truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, &walFrames,
                    &copied);
                if (restart && !truncate) {
                    // The writer waits while the restart holds its lock, so it starts only once
                    // passive rounds have left it little to copy. A reader that reads for long (a
                    // backup, an operator's listing) has the restart tried again later.
                    for (int round = 1;
                         rc == SQLITE_OK && walFrames - copied > kRestartBacklog && round < 4;
                         ++round) {
                        rc = sqlite3_wal_checkpoint_v2(
                            conn->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &walFrames, &copied);
                    }
                    if (rc == SQLITE_OK && walFrames - copied <= kRestartBacklog) {
                        conn->waitForLocks(kRestartWaitMs);
                        rc = sqlite3_wal_checkpoint_v2(conn->db(), nullptr,
                                                       SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
                        conn->waitForLocks(kBusyTimeoutMs);
                    }
                }
                if (rc != SQLITE_OK && (truncate || rc != SQLITE_BUSY)) {
                    // The WAL keeps every commit meanwhile; the next one asks again.
                    outcome =
                        Status::failure(Errc::Database, std::string("SQLite checkpoint failed: ") +
                                                            sqlite3_errmsg(conn->db()));
                    logf("%s", outcome.error().c_str());
                }
            } else {
                outcome = Status::failure(Errc::Database, "SQLite: no checkpoint connection");
            }
            lock.lock();
            if (truncate) {
                truncateDone_ = serving;
                truncateStatus_ = outcome;
                truncated_.notify_all();
            }
        }
    }

    // Asks the checkpoint thread for a truncating checkpoint; the ticket that truncateDone_
    // reaches once one that began after this call has finished.
    std::uint64_t askTruncate(std::unique_lock<std::mutex>&) {
        const std::uint64_t ticket = ++truncateAsked_;
        truncateWanted_ = true;
        checkpointDue_.notify_one();
        return ticket;
    }

    // Whether the database or its WAL is no longer at its path (removed, or another file in its
    // place): the store is then lost for good, with a log line the first time.
    bool filesLost() {
        if (health_.lost()) {
            return true;
        }
        const std::pair<const char*, const std::optional<FileId>*> files[] = {{"", &databaseId_},
                                                                              {"-wal", &walId_}};
        for (const auto& [suffix, id] : files) {
            if (!id->has_value()) {
                continue;
            }
            const std::string path = path_ + suffix;
            const FileSeen seen = seeFile(path, **id);
            if (seen == FileSeen::Same) {
                continue;
            }
            const std::string why =
                "the SQLite file " + path + " was " +
                (seen == FileSeen::Removed ? "removed" : "replaced by another file") +
                " while serving: every write is refused, as it would be lost; restore the "
                "database and restart zelserver";
            if (health_.lose(why)) {
                logf("%s", why.c_str());
            }
            return true;
        }
        return false;
    }

    void writerLoop() {
        std::unique_lock lock(queueMutex_);
        for (;;) {
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            std::vector<WriteJob*> batch;
            while (!queue_.empty() && batch.size() < kMaxBatch) {
                batch.push_back(queue_.front());
                queue_.pop_front();
            }
            lock.unlock();
            runBatch(batch);
            for (WriteJob*& job : batch) {
                if (job->finished) {
                    job->finished(static_cast<bool>(job->status));
                    delete job;
                    job = nullptr;
                }
            }
            lock.lock();
            for (WriteJob* job : batch) {
                if (job != nullptr) {
                    job->done = true;
                    job->doneChanged.notify_one();
                }
            }
        }
    }

    // Commits a batch, unless the database is lost: then, or when it was lost by the time the
    // commit is done, no write of the batch succeeds. Every write's outcome is noted in order.
    void runBatch(const std::vector<WriteJob*>& batch) {
        secretsMoved_ = false;
        if (!health_.lost()) {
            commitBatch(batch);
        }
        if (filesLost()) {
            const Status lost = health_.status();
            for (WriteJob* job : batch) {
                job->status = lost;
            }
        } else if (secretsMoved_) {
            std::unique_lock lock(checkpointMutex_);
            askTruncate(lock);
        }
        for (const WriteJob* job : batch) {
            health_.note(job->status);
        }
    }

    void commitBatch(const std::vector<WriteJob*>& batch) {
        const auto failAll = [&](const std::string& error) {
            for (WriteJob* job : batch) {
                job->status = Status::failure(Errc::Database, error);
            }
        };
        if (!writer_) {
            auto opened = openConnection(path_);
            if (!opened) {
                failAll(opened.error());
                return;
            }
            writer_ = std::move(opened.value());
            // The writer never checkpoints: the checkpoint thread does, when told.
            sqlite3_wal_autocheckpoint(writer_->db(), 0);
            // Its cache holds the table's pages the verifications read and write.
            sqlite3_exec(writer_->db(),
                         ("PRAGMA cache_size = -" + std::to_string(writerCacheKb_)).c_str(),
                         nullptr, nullptr, nullptr);
            sqlite3_wal_hook(writer_->db(), &SqliteStore::walCommitted, this);
        }
        Connection& conn = *writer_;
        // A lone write commits on its own; work handed over always runs inside a batch, so that
        // its store calls join one transaction.
        if (batch.size() == 1 && !batch.front()->finished) {
            batch.front()->status = guarded(conn, batch.front()->body);
            return;
        }
        if (const auto begun = guarded(conn, [](Connection& c) { c.exec("BEGIN IMMEDIATE"); });
            !begun) {
            failAll(begun.error());
            return;
        }
        conn.setBatch(true);
        for (WriteJob* job : batch) {
            job->status = guarded(conn, [&](Connection& c) {
                c.exec("SAVEPOINT job");
                const Status done = guarded(c, job->body);
                if (!done) {
                    c.exec("ROLLBACK TO job");
                }
                c.exec("RELEASE job");
                if (!done) {
                    throw SqliteError(done.error().substr(std::string_view("SQLite: ").size()));
                }
            });
            if (sqlite3_get_autocommit(conn.db()) != 0) {
                break;  // SQLite ended the transaction itself (disk full, I/O error)
            }
        }
        conn.setBatch(false);
        if (sqlite3_get_autocommit(conn.db()) != 0) {
            failAll("SQLite: the batch's transaction was rolled back");
            return;
        }
        if (const auto committed = guarded(conn, [](Connection& c) { c.exec("COMMIT"); });
            !committed) {
            sqlite3_exec(conn.db(), "ROLLBACK", nullptr, nullptr, nullptr);
            failAll(committed.error());
        }
    }

    // Runs a read on a pooled reader connection; on the writer thread, on the writer's own (it
    // sees the batch's writes and needs no other).
    template <typename F>
    Status read(F&& body) {
        if (onWriterThread() && writer_) {
            return guarded(*writer_, body);
        }
        auto lease = readers_.acquire();
        if (!lease) {
            return Status::failure(lease.code(), lease.error());
        }
        return guarded(*lease.value(), body);
    }

    template <typename F>
    static Status guarded(Connection& conn, F&& body) {
        try {
            body(conn);
            return Status::success();
        } catch (const std::exception& e) {
            return Status::failure(Errc::Database, std::string("SQLite: ") + e.what());
        }
    }

    static constexpr std::size_t kMaxBatch = 128;
    // SQLite's own default for its automatic checkpoints.
    static constexpr int kCheckpointPages = 1000;
    static constexpr int kRestartWaitMs = 20;
    static constexpr int kRestartBacklog = 256;  // frames still to copy when a restart begins

    std::string path_;
    std::int64_t writerCacheKb_;
    // The WAL's length that has the checkpoint start it again from its beginning. Sooner than the
    // default costs a large table's rate: at 16 MiB the million-binding benchmark lost a sixth of
    // it (the writer waits for each restart's flush); a WAL left to grow lost it too (3 GB in
    // 10 s, every frame written to a new place of the file).
    int restartPages_;
    ConnectionPool<Connection> readers_;
    std::unique_ptr<Connection> writer_;  // the writer thread's only
    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::deque<WriteJob*> queue_;
    bool stopping_ = false;
    std::mutex checkpointMutex_;
    std::condition_variable checkpointDue_;
    bool checkpointWanted_ = false;
    int walPages_ = 0;  // the WAL's length at the last commit that asked for a checkpoint
    bool checkpointStopping_ = false;
    bool truncateWanted_ = false;
    std::uint64_t truncateAsked_ = 0;
    std::uint64_t truncateDone_ = 0;
    Status truncateStatus_ = Status::success();
    std::condition_variable truncated_;
    // The writer thread's: a write of the batch stored a binding. (The start's sealing of older
    // rows scrubs once at its end instead.)
    bool secretsMoved_ = false;
    // The files as opened, set once before the first request.
    std::optional<FileId> databaseId_;
    std::optional<FileId> walId_;
    WriteHealth health_;
    std::thread writerThread_;
    std::thread checkpointThread_;
};

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, std::size_t poolSize,
                                               bool mustExist, const StoreTuning& tuning) {
    using R = Result<std::unique_ptr<Store>>;
    // SQLite's count of the memory it holds takes a process-wide lock on every allocation;
    // nothing here reads it. (Too late, and harmless, once SQLite is initialised.)
    static std::once_flag unset;
    std::call_once(unset, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    const std::filesystem::path file(path);
    if (file.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) {
            return R::failure(Errc::FileIo, "cannot create the data folder " +
                                                file.parent_path().string() + ": " + ec.message());
        }
    }
    if (mustExist) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (ec || size == 0) {
            return R::failure(Errc::NotFound,
                              "the database " + path + " is " + (ec ? "missing" : "empty") +
                                  ", but the data folder remembers one was made: restore it from a "
                                  "backup (or remove database-made beside it to start with no "
                                  "bindings)");
        }
    }
    auto store = std::make_unique<SqliteStore>(path, poolSize, tuning);
    if (auto status = store->migrate(mustExist); !status) {
        return R::failure(status.code(), status.error());
    }
    store->rememberFiles();
    return R(std::move(store));
}

}  // namespace zel::server
