#include "server/store/PgPipeline.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/store/PgArray.h"
#include "server/store/PgIdle.h"
#include "server/store/PgMessage.h"
#include "server/threads/EndOfRound.h"
#include "server/threads/QuietThread.h"

namespace zel::server {

namespace pipeline {

// The reads of many verifications in one statement: $1 the phones' texts, $2 their keys, $3 the
// user names (a read names a phone and its key, or a user and empty texts for both), as arrays.
// Each row names the input it answers by its place (from 1), and gives a binding of the key (of
// the phone, or of the user's account) with its time, whether its text is the one named, and the
// key's lockout; answerReads takes the binding of the exact text, else the latest. A phone not
// bound (or an empty key), a user without an account or binding, has no row.
constexpr const char* kReadStates =
    "WITH v AS (SELECT * FROM unnest($1::text[], $2::text[], $3::text[]) "
    "WITH ORDINALITY AS t(phone, key, usr, i)) "
    "SELECT v.i, b.bound_at, b.phone = v.phone, b.phone, b.secret, b.last_step, "
    "COALESCE(p.verify_failures, 0), COALESCE(p.verify_locked_until, 0), v.key "
    "FROM v JOIN bindings b ON b.phone_key = v.key LEFT JOIN phones p ON p.phone = v.key "
    "WHERE v.usr = '' AND v.key <> '' "
    "UNION ALL "
    "SELECT v.i, b.bound_at, b.phone = a.phone, b.phone, b.secret, b.last_step, "
    "COALESCE(p.verify_failures, 0), COALESCE(p.verify_locked_until, 0), a.phone_key "
    "FROM v JOIN accounts a ON a.user_name = v.usr JOIN bindings b ON b.phone_key = a.phone_key "
    "LEFT JOIN phones p ON p.phone = a.phone_key WHERE v.usr <> '' AND a.phone_key <> ''";

// The accepted steps of many verifications in one statement, each with the clearing of its key's
// verification failures and its verify-ok event in the audit trail: $1 the bound phones (no two
// alike), $2 the steps, $3 the keys, $4 the times, $5 the clients, $6 the callers' key ids, $7 the
// user names (or empty texts), as arrays. Returns the phones whose step was recorded: a later step
// than the stored one, for a key whose verification is not locked at its time.
constexpr const char* kAcceptSteps =
    "WITH v AS (SELECT * FROM unnest($1::text[], $2::bigint[], $3::text[], $4::bigint[], "
    "$5::text[], $6::text[], $7::text[]) AS t(phone, step, key, now, client, key_id, usr)), "
    "a AS (UPDATE bindings b SET last_step = v.step FROM v WHERE b.phone = v.phone "
    "AND (b.last_step IS NULL OR b.last_step < v.step) "
    "AND NOT EXISTS (SELECT 1 FROM phones p WHERE p.phone = v.key "
    "AND p.verify_locked_until > v.now) "
    "RETURNING b.phone, v.key), "
    "c AS (UPDATE phones p SET verify_failures = 0, verify_lockouts = 0, verify_locked_until = 0 "
    "FROM a WHERE p.phone = a.key "
    "AND (p.verify_failures <> 0 OR p.verify_lockouts <> 0 OR p.verify_locked_until <> 0)), "
    "e AS (INSERT INTO audit (at, event, phone, phone_key, client, key_id, user_name, device, "
    "platform, model, version) SELECT v.now, 'verify-ok', v.phone, v.key, v.client, v.key_id, "
    "v.usr, '', '', '', '' FROM v JOIN a ON a.phone = v.phone) "
    "SELECT phone FROM a";

// The verifications decided on the bindings the process keeps (BindingCache), each in this one
// statement: $1 the requests' phone texts, $2 their keys (no two alike), $3 and $4 the cached
// binding's phone text and sealed secret, $5 the step the code matched (-1: it matched none),
// $6 the times, $7 the clients, $8 the callers' key ids, $9 the user names, as arrays; $10 to
// $12 the lockout (failures, base, longest) as kCountVerifyFailure takes it.
//
// g reads what the two-statement path reads (kReadStates' choice of binding for the text: the
// exact one, else the latest, else the first text) and whether it is still the cached one. A
// step is recorded (a), and its key's failures cleared (c), only when it is, the key is not
// locked, and the step is later than the stored one; a wrong code is counted (f, the upsert of
// kCountVerifyFailure) only when it is. So what the statement does is what the two-statement
// path does on the rows as this statement sees them: a stale entry never records a step nor
// counts a failure, it only makes the statement write nothing. The row a updates is checked
// again for its text, key and secret: a rebinding committed while the statement waited for that
// row is seen there too. Each input gets one row: its place, whether the binding is the cached
// one, its last step and lockout as read, whether the step was recorded, and the count's result.
constexpr const char* kVerifyCached =
    "WITH v AS (SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], "
    "$5::bigint[], $6::bigint[], $7::text[], $8::text[], $9::text[]) "
    "WITH ORDINALITY AS t(phone, key, cphone, csecret, step, now, client, key_id, usr, i)), "
    "g AS (SELECT v.*, b.last_step, COALESCE(p.verify_locked_until, 0) AS locked_until, "
    "COALESCE(b.phone = v.cphone AND b.secret = v.csecret, false) AS same "
    "FROM v LEFT JOIN LATERAL (SELECT phone, secret, last_step FROM bindings "
    "WHERE phone_key = v.key AND v.key <> '' "
    "ORDER BY phone = v.phone DESC, bound_at DESC, phone LIMIT 1) b ON true "
    "LEFT JOIN phones p ON p.phone = v.key), "
    "a AS (UPDATE bindings b SET last_step = g.step FROM g "
    "WHERE g.step >= 0 AND g.same AND g.locked_until <= g.now AND b.phone = g.cphone "
    "AND b.phone_key = g.key AND b.secret = g.csecret "
    "AND (b.last_step IS NULL OR b.last_step < g.step) "
    "RETURNING g.i, g.key), "
    "c AS (UPDATE phones p SET verify_failures = 0, verify_lockouts = 0, verify_locked_until = 0 "
    "FROM a WHERE p.phone = a.key "
    "AND (p.verify_failures <> 0 OR p.verify_lockouts <> 0 OR p.verify_locked_until <> 0)), "
    "f AS (INSERT INTO phones AS p (phone, last_seen, verify_failures, verify_lockouts, "
    "verify_locked_until) SELECT g.key, g.now, "
    "CASE WHEN 1 >= $10::bigint THEN 0 ELSE 1 END, "
    "CASE WHEN 1 >= $10::bigint THEN 1 ELSE 0 END, "
    "CASE WHEN 1 >= $10::bigint THEN g.now + $11::bigint ELSE 0 END "
    "FROM g WHERE g.step < 0 AND g.same "
    "ON CONFLICT (phone) DO UPDATE SET last_seen = excluded.last_seen, "
    "verify_failures = CASE WHEN p.verify_failures + 1 >= $10::bigint THEN 0 "
    "ELSE p.verify_failures + 1 END, "
    "verify_lockouts = CASE WHEN p.verify_failures + 1 >= $10::bigint "
    "THEN p.verify_lockouts + 1 ELSE p.verify_lockouts END, "
    "verify_locked_until = CASE WHEN p.verify_failures + 1 < $10::bigint "
    "THEN p.verify_locked_until "
    "WHEN p.verify_lockouts >= 32 THEN excluded.last_seen + $12::bigint "
    "WHEN ($11::bigint << p.verify_lockouts::integer) >= $12::bigint "
    "THEN excluded.last_seen + $12::bigint "
    "ELSE excluded.last_seen + ($11::bigint << p.verify_lockouts::integer) END "
    "WHERE p.verify_locked_until <= excluded.last_seen "
    "RETURNING p.phone, p.verify_failures, p.verify_locked_until), "
    "e AS (INSERT INTO audit (at, event, phone, phone_key, client, key_id, user_name, device, "
    "platform, model, version) "
    "SELECT g.now, 'verify-ok', g.cphone, g.key, g.client, g.key_id, g.usr, '', '', '', '' "
    "FROM g JOIN a ON a.i = g.i "
    "UNION ALL "
    "SELECT g.now, k.event, g.cphone, g.key, g.client, g.key_id, g.usr, '', '', '', '' "
    "FROM g JOIN f ON f.phone = g.key "
    "CROSS JOIN (VALUES ('verify-failed', 0), ('locked', 1)) AS k(event, locks) "
    "WHERE k.locks = 0 OR (f.verify_failures = 0 AND f.verify_locked_until > g.now)) "
    "SELECT g.i, g.same, g.last_step, g.locked_until, a.i IS NOT NULL, f.phone IS NOT NULL, "
    "f.verify_failures, f.verify_locked_until "
    "FROM g LEFT JOIN a ON a.i = g.i LEFT JOIN f ON f.phone = g.key";

// The statements of each kind running at one time. Measured on a 15-CPU machine at 64
// verifications in flight: one read and two writes at a time made the largest batches and the
// best rate; more statements at once made smaller batches that waited longer on each other's
// commits.
constexpr std::size_t kReadsInFlight = 1;
constexpr std::size_t kAcceptsInFlight = 2;
// The verifications on cached bindings, which need no read, may take every connection when no
// other statement waits for one. Measured with everything on 8 CPUs: two at a time 43,000/s,
// three 49,000 to 52,000/s, four to six no more (47,000 to 51,000/s).
constexpr std::size_t kCachedInFlight = 3;

// With a bound on statements, the database ends one that runs past it; a connection that has not
// answered a second after that (a database host gone silent) is given up on.
constexpr std::chrono::milliseconds kAnswerGrace{1000};

struct Prepared {
    const char* name;
    const char* text;
    int parameters;
};
constexpr Prepared kStatements[] = {{"verify_states", kReadStates, 3},
                                    {"accept_steps", kAcceptSteps, 7},
                                    {"verify_cached", kVerifyCached, 12}};

// A whole field as an integer; nullopt for anything else.
inline std::optional<std::int64_t> parseInt(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

struct ReadItem {
    std::string phone;
    std::string key;
    std::string user;
    PgPipeline::ReadDone done;
};

struct AcceptItem {
    std::string phone;
    std::string key;
    std::int64_t step;
    std::int64_t now;
    std::string client;  // of the verify-ok event
    std::string keyId;
    std::string user;
    PgPipeline::AcceptDone done;
};

struct CachedItem {
    std::string phone;  // the request's text
    std::string key;
    std::string boundPhone;  // the cached binding's
    std::string secret;
    std::int64_t step;  // -1: the code matched no step
    std::int64_t now;
    std::string client;  // of the events
    std::string keyId;
    std::string user;
    LockoutPolicy policy;
    PgPipeline::CachedDone done;
};

}  // namespace pipeline

class PgPipeline::Loop {
    using AcceptItem = pipeline::AcceptItem;
    using CachedItem = pipeline::CachedItem;
    using Prepared = pipeline::Prepared;
    using ReadItem = pipeline::ReadItem;
    using Clock = std::chrono::steady_clock;

public:
    Loop(std::string url, std::size_t connections, std::size_t maxBatch, std::int64_t timeoutMs)
        : url_(std::move(url)),
          maxConnections_(connections < 1 ? 1 : connections),
          maxBatch_(maxBatch < 1 ? 1 : maxBatch),
          timeout_(timeoutMs > 0 ? timeoutMs : 0),
          setTimeout_(timeoutMs > 0 ? "SET statement_timeout = " + std::to_string(timeoutMs)
                                    : std::string()),
          wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ = startQuietThread([this] { run(); });
    }

    ~Loop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        signal();
        thread_.join();
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }

    void read(ReadItem item) { submit(std::move(item), reads_, inReads_); }
    void accept(AcceptItem item) { submit(std::move(item), accepts_, inAccepts_); }
    void cached(CachedItem item) { submit(std::move(item), cached_, inCached_); }

    bool onThread() const { return std::this_thread::get_id() == threadId_.load(); }

private:
    enum class State { Connecting, Preparing, Idle, Busy };
    enum class Kind { None, Read, Accept, Cached };

    struct Conn {
        PGconn* pg = nullptr;
        State state = State::Connecting;
        bool wantWrite = true;     // poll for writing (connecting, or a send not yet flushed)
        std::size_t prepared = 0;  // steps of preparing done so far
        // Past this the connection is given up on (with a bound on statements; else never).
        Clock::time_point deadline = Clock::time_point::max();
        Kind kind = Kind::None;
        std::vector<ReadItem> reads;
        std::vector<AcceptItem> accepts;
        std::vector<CachedItem> cached;
        bool retried = false;  // the batch was sent a second time after a deadlock
        PGresult* result = nullptr;
    };

    // From the pipeline's own thread (a continuation) straight to its queue; from any other
    // through the inbox, waking the loop when the inbox was empty.
    template <typename Item, typename Queue>
    void submit(Item item, Queue& own, std::vector<Item>& inbox) {
        if (onThread()) {
            own.push_back(std::move(item));
            return;
        }
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            first = inReads_.empty() && inAccepts_.empty() && inCached_.empty();
            inbox.push_back(std::move(item));
        }
        if (first) {
            signal();
        }
    }

    void signal() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    }

    void run() {
        threadId_ = std::this_thread::get_id();
        std::vector<pollfd> fds;
        std::vector<Conn*> polled;
        for (;;) {
            bool stopping = false;
            {
                std::lock_guard lock(mutex_);
                for (auto& item : inReads_) {
                    reads_.push_back(std::move(item));
                }
                for (auto& item : inAccepts_) {
                    accepts_.push_back(std::move(item));
                }
                for (auto& item : inCached_) {
                    cached_.push_back(std::move(item));
                }
                inReads_.clear();
                inAccepts_.clear();
                inCached_.clear();
                stopping = stopping_;
            }
            {
                const EndOfRound::Scope round;
                schedule();
            }
            if (stopping && reads_.empty() && accepts_.empty() && cached_.empty() && allIdle()) {
                closeAll();
                return;
            }
            fds.clear();
            polled.clear();
            fds.push_back(pollfd{wake_, POLLIN, 0});
            for (Conn& conn : conns_) {
                if (conn.state == State::Idle) {
                    continue;  // a broken idle connection shows when it is next used
                }
                const short events = static_cast<short>(POLLIN | (conn.wantWrite ? POLLOUT : 0));
                fds.push_back(pollfd{PQsocket(conn.pg), events, 0});
                polled.push_back(&conn);
            }
            // Without its event descriptor (none was left to open) the loop looks for new work
            // every millisecond instead of being woken.
            if (::poll(fds.data(), fds.size(), pollTimeout()) < 0 && errno != EINTR) {
                failPending("PostgreSQL: the pipeline cannot wait for its connections");
                continue;
            }
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto got = ::read(wake_, &count, sizeof count);
            }
            // The answers of this round go to the HTTP engine's threads together at its end.
            const EndOfRound::Scope round;
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (fds[i + 1].revents != 0) {
                    advance(*polled[i], (fds[i + 1].revents & POLLOUT) != 0);
                }
            }
            expire();
        }
    }

    // Milliseconds until the nearest deadline of a connection at work, or -1 for none.
    int pollTimeout() const {
        int wait = wake_ >= 0 ? -1 : 1;
        const auto now = Clock::now();
        for (const Conn& conn : conns_) {
            if (conn.state == State::Idle || conn.deadline == Clock::time_point::max()) {
                continue;
            }
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(conn.deadline - now).count();
            const int ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
            wait = wait < 0 ? ms : std::min(wait, ms);
        }
        return wait;
    }

    // Gives up on the connections past their deadline: their requests fail, and the next
    // requests go on a fresh connection.
    void expire() {
        const auto now = Clock::now();
        for (Conn& conn : conns_) {
            if (conn.pg == nullptr || conn.state == State::Idle || now < conn.deadline) {
                continue;
            }
            lost(conn, conn.state == State::Busy
                           ? "PostgreSQL did not answer within " + std::to_string(timeout_) + " ms"
                           : "cannot connect to PostgreSQL: no answer within " +
                                 std::to_string(timeout_) + " ms");
        }
    }

    void arm(Conn& conn, std::chrono::milliseconds grace) const {
        conn.deadline = timeout_ > 0 ? Clock::now() + std::chrono::milliseconds(timeout_) + grace
                                     : Clock::time_point::max();
    }

    bool allIdle() const {
        for (const Conn& conn : conns_) {
            if (conn.state != State::Idle) {
                return false;
            }
        }
        return true;
    }

    void closeAll() {
        for (Conn& conn : conns_) {
            if (conn.pg != nullptr) {
                PQfinish(conn.pg);
            }
            conn.pg = nullptr;
        }
        conns_.clear();
    }

    // Sends what waits on the idle connections, and opens one more while work waits for a
    // connection and the bound allows it.
    void schedule() {
        // Connections that broke in the last round are dropped, their requests answered.
        conns_.remove_if([](const Conn& conn) { return conn.pg == nullptr; });
        std::size_t connecting = 0;
        for (const Conn& conn : conns_) {
            connecting += conn.state == State::Connecting || conn.state == State::Preparing;
        }
        bool idleLeft = false;
        bool ended = false;
        for (Conn& conn : conns_) {
            if (conn.state != State::Idle || conn.pg == nullptr) {
                continue;
            }
            if (!mayGo()) {
                idleLeft = true;
                break;  // nothing more may go now
            }
            if (pgEndedWhileIdle(PQsocket(conn.pg))) {
                // The work goes on another connection, or a new one.
                PQfinish(conn.pg);
                conn.pg = nullptr;
                ended = true;
                continue;
            }
            send(conn);
        }
        if (ended) {
            conns_.remove_if([](const Conn& conn) { return conn.pg == nullptr; });
        }
        if (mayGo() && !idleLeft && connecting == 0 && conns_.size() < maxConnections_) {
            open();
        }
    }

    // Whether a statement may go now: requests wait that the bounds in flight let through.
    bool mayGo() const {
        return (eligible(accepts_) && inFlight(Kind::Accept) < pipeline::kAcceptsInFlight) ||
               (eligible(cached_) && inFlight(Kind::Cached) < pipeline::kCachedInFlight) ||
               (!reads_.empty() && inFlight(Kind::Read) < pipeline::kReadsInFlight);
    }

    // Whether one of the writes waiting is of a key with no write in flight.
    template <typename Queue>
    bool eligible(const Queue& queue) const {
        for (const auto& item : queue) {
            if (keysInFlight_.count(item.key) == 0) {
                return true;
            }
        }
        return false;
    }

    void open() {
        conns_.emplace_back();
        Conn& conn = conns_.back();
        arm(conn, std::chrono::milliseconds(0));  // connecting and preparing, together
        conn.pg = PQconnectStart(url_.c_str());
        if (conn.pg == nullptr || PQstatus(conn.pg) == CONNECTION_BAD) {
            lost(conn, "cannot connect to PostgreSQL: " +
                           pgFirstLine(conn.pg ? PQerrorMessage(conn.pg) : "out of memory"));
            conns_.pop_back();
        }
    }

    // One step of a connection whose socket is ready.
    void advance(Conn& conn, bool writable) {
        switch (conn.state) {
            case State::Connecting:
                connectStep(conn);
                return;
            case State::Preparing:
            case State::Busy:
                if (writable && conn.wantWrite && !flush(conn)) {
                    return;
                }
                receive(conn);
                return;
            case State::Idle:
                return;
        }
    }

    void connectStep(Conn& conn) {
        switch (PQconnectPoll(conn.pg)) {
            case PGRES_POLLING_READING:
                conn.wantWrite = false;
                return;
            case PGRES_POLLING_WRITING:
                conn.wantWrite = true;
                return;
            case PGRES_POLLING_OK:
                if (PQsetnonblocking(conn.pg, 1) != 0) {
                    lost(conn, "PostgreSQL: " + pgFirstLine(PQerrorMessage(conn.pg)));
                    return;
                }
                conn.state = State::Preparing;
                conn.prepared = 0;
                sendPrepare(conn);
                return;
            default:
                // libpq names host and database, never the password.
                lost(conn, "cannot connect to PostgreSQL: " + pgFirstLine(PQerrorMessage(conn.pg)));
                return;
        }
    }

    // The bound on statements comes first, when there is one, then each statement prepared.
    std::size_t prepareSteps() const {
        return (setTimeout_.empty() ? 0 : 1) + std::size(pipeline::kStatements);
    }

    void sendPrepare(Conn& conn) {
        const std::size_t first = setTimeout_.empty() ? 0 : 1;
        int sent = 0;
        if (conn.prepared < first) {
            sent = PQsendQuery(conn.pg, setTimeout_.c_str());
        } else {
            const Prepared& statement = pipeline::kStatements[conn.prepared - first];
            sent = PQsendPrepare(conn.pg, statement.name, statement.text, statement.parameters,
                                 nullptr);
        }
        if (sent != 1) {
            lost(conn, "PostgreSQL: " + pgFirstLine(PQerrorMessage(conn.pg)));
            return;
        }
        flush(conn);
    }

    // False when the connection broke.
    bool flush(Conn& conn) {
        const int left = PQflush(conn.pg);
        if (left < 0) {
            lost(conn, "PostgreSQL connection lost: " + pgFirstLine(PQerrorMessage(conn.pg)));
            return false;
        }
        conn.wantWrite = left == 1;
        return true;
    }

    void receive(Conn& conn) {
        if (PQconsumeInput(conn.pg) != 1) {
            lost(conn, "PostgreSQL connection lost: " + pgFirstLine(PQerrorMessage(conn.pg)));
            return;
        }
        while (PQisBusy(conn.pg) == 0) {
            PGresult* result = PQgetResult(conn.pg);
            if (result == nullptr) {
                finished(conn);
                return;
            }
            if (conn.result == nullptr) {
                conn.result = result;
            } else {
                PQclear(result);
            }
        }
    }

    // The statement's last result is in: answers its requests, or prepares the next statement.
    void finished(Conn& conn) {
        PGresult* result = std::exchange(conn.result, nullptr);
        const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        std::string error;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            error = "PostgreSQL: " +
                    pgFirstLine(result ? PQresultErrorMessage(result) : PQerrorMessage(conn.pg));
        }
        if (conn.state == State::Preparing) {
            PQclear(result);
            if (!error.empty()) {
                lost(conn, error);
                return;
            }
            if (++conn.prepared < prepareSteps()) {
                sendPrepare(conn);
            } else {
                conn.state = State::Idle;
                conn.deadline = Clock::time_point::max();
            }
            return;
        }
        if (!error.empty() && conn.kind != Kind::Read && !conn.retried && retryable(result) &&
            PQstatus(conn.pg) == CONNECTION_OK) {
            // Another process's transaction held the same rows in the other order and the
            // database ended this statement: nothing of it was kept, so it goes once more.
            PQclear(result);
            conn.retried = true;
            sendBatch(conn);
            return;
        }
        if (PQstatus(conn.pg) != CONNECTION_OK) {
            PQclear(result);
            lost(conn, error.empty() ? "PostgreSQL connection lost" : error);
            return;
        }
        conn.state = State::Idle;
        conn.deadline = Clock::time_point::max();
        if (conn.kind == Kind::Read) {
            answerReads(conn, result, error);
        } else if (conn.kind == Kind::Accept) {
            answerAccepts(conn, result, error);
        } else {
            answerCached(conn, result, error);
        }
        PQclear(result);
    }

    static bool retryable(const PGresult* result) {
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        return state != nullptr &&
               (std::string_view(state) == "40P01" || std::string_view(state) == "40001");
    }

    void answerReads(Conn& conn, const PGresult* result, const std::string& error) {
        std::vector<ReadItem> batch = std::move(conn.reads);
        conn.reads.clear();
        conn.kind = Kind::None;
        std::vector<std::optional<VerifyState>> states(batch.size());
        // Of several bindings of one key (spellings bound by different tokens): the exact text's,
        // else the latest, else the first text in order, as Store::verifyState.
        struct Rank {
            bool exact = false;
            std::int64_t boundAt = 0;
        };
        std::vector<Rank> ranks(batch.size());
        std::string failure = error;
        if (failure.empty()) {
            for (int row = 0; row < PQntuples(result); ++row) {
                const auto place = pipeline::parseInt(PQgetvalue(result, row, 0));
                const auto boundAt = pipeline::parseInt(PQgetvalue(result, row, 1));
                const std::string_view exactText = PQgetvalue(result, row, 2);
                const auto failures = pipeline::parseInt(PQgetvalue(result, row, 6));
                const auto lockedUntil = pipeline::parseInt(PQgetvalue(result, row, 7));
                std::optional<std::int64_t> lastStep;
                if (PQgetisnull(result, row, 5) == 0) {
                    lastStep = pipeline::parseInt(PQgetvalue(result, row, 5));
                    if (!lastStep) {
                        failure = "PostgreSQL: a verification read gave an unreadable step";
                        break;
                    }
                }
                if (!place || *place < 1 || static_cast<std::size_t>(*place) > batch.size() ||
                    !boundAt || !failures || !lockedUntil ||
                    (exactText != "t" && exactText != "f")) {
                    failure = "PostgreSQL: a verification read gave an unreadable row";
                    break;
                }
                const auto at = static_cast<std::size_t>(*place - 1);
                const Rank rank{exactText == "t", *boundAt};
                const std::string_view phone = PQgetvalue(result, row, 3);
                if (states[at]) {
                    const Rank& held = ranks[at];
                    const bool better =
                        rank.exact != held.exact
                            ? rank.exact
                            : (rank.boundAt != held.boundAt ? rank.boundAt > held.boundAt
                                                            : phone < states[at]->phone);
                    if (!better) {
                        continue;
                    }
                }
                ranks[at] = rank;
                states[at] = VerifyState{std::string(phone),
                                         PQgetvalue(result, row, 8),
                                         PQgetvalue(result, row, 4),
                                         lastStep,
                                         *failures,
                                         *lockedUntil};
            }
        }
        using R = Result<std::optional<VerifyState>>;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i].done(failure.empty() ? R(std::move(states[i]))
                                          : R::failure(Errc::Database, failure));
        }
    }

    void answerAccepts(Conn& conn, const PGresult* result, const std::string& error) {
        std::vector<AcceptItem> batch = std::move(conn.accepts);
        conn.accepts.clear();
        conn.kind = Kind::None;
        for (const AcceptItem& item : batch) {
            keysInFlight_.erase(item.key);
        }
        std::unordered_set<std::string> accepted;
        if (error.empty()) {
            for (int row = 0; row < PQntuples(result); ++row) {
                accepted.insert(PQgetvalue(result, row, 0));
            }
        }
        for (AcceptItem& item : batch) {
            item.done(error.empty() ? Result<bool>(accepted.count(item.phone) != 0)
                                    : Result<bool>::failure(Errc::Database, error));
        }
    }

    void answerCached(Conn& conn, const PGresult* result, const std::string& error) {
        std::vector<CachedItem> batch = std::move(conn.cached);
        conn.cached.clear();
        conn.kind = Kind::None;
        for (const CachedItem& item : batch) {
            keysInFlight_.erase(item.key);
        }
        using Outcome = CachedVerify::Outcome;
        std::vector<std::optional<CachedVerify>> outcomes(batch.size());
        std::string failure = error;
        for (int row = 0; failure.empty() && row < PQntuples(result); ++row) {
            const auto place = pipeline::parseInt(PQgetvalue(result, row, 0));
            const std::string_view same = PQgetvalue(result, row, 1);
            const auto lockedUntil = pipeline::parseInt(PQgetvalue(result, row, 3));
            const std::string_view accepted = PQgetvalue(result, row, 4);
            const std::string_view counted = PQgetvalue(result, row, 5);
            std::optional<std::int64_t> lastStep;
            if (PQgetisnull(result, row, 2) == 0) {
                lastStep = pipeline::parseInt(PQgetvalue(result, row, 2));
            }
            if (!place || *place < 1 || static_cast<std::size_t>(*place) > batch.size() ||
                !lockedUntil || (PQgetisnull(result, row, 2) == 0 && !lastStep) ||
                (same != "t" && same != "f") || (accepted != "t" && accepted != "f") ||
                (counted != "t" && counted != "f")) {
                failure = "PostgreSQL: a cached verification gave an unreadable row";
                break;
            }
            const CachedItem& item = batch[static_cast<std::size_t>(*place - 1)];
            CachedVerify outcome;
            if (accepted == "t") {
                outcome.outcome = Outcome::Accepted;
            } else if (counted == "t") {
                const auto failures = pipeline::parseInt(PQgetvalue(result, row, 6));
                const auto until = pipeline::parseInt(PQgetvalue(result, row, 7));
                if (!failures || !until) {
                    failure = "PostgreSQL: a cached verification gave an unreadable count";
                    break;
                }
                outcome.outcome = Outcome::Counted;
                outcome.lockedUntil = *until;
                outcome.lockedNow = *failures == 0 && *until > item.now;
            } else if (same != "t") {
                outcome.outcome = Outcome::Changed;
            } else if (*lockedUntil > item.now) {
                outcome.outcome = Outcome::Locked;
                outcome.lockedUntil = *lockedUntil;
            } else if (item.step >= 0 && lastStep && *lastStep >= item.step) {
                outcome.outcome = Outcome::Replayed;
            } else {
                // Held back by a change this statement did not see in its read (another process
                // took the step or brought on a lock meanwhile): the two statements decide.
                outcome.outcome = Outcome::Changed;
            }
            outcomes[static_cast<std::size_t>(*place - 1)] = outcome;
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!failure.empty()) {
                batch[i].done(Result<CachedVerify>::failure(Errc::Database, failure));
            } else if (!outcomes[i]) {
                batch[i].done(Result<CachedVerify>::failure(
                    Errc::Database, "PostgreSQL: a cached verification gave no row"));
            } else {
                batch[i].done(Result<CachedVerify>(*outcomes[i]));
            }
        }
    }

    // Takes the waiting requests of one kind (the accepted steps first: they end requests; then
    // the reads, which the cached verifications could otherwise hold off for good) and sends
    // them on `conn`; only when a statement may go (mayGo()).
    void send(Conn& conn) {
        conn.retried = false;
        const bool readMayGo = !reads_.empty() && inFlight(Kind::Read) < pipeline::kReadsInFlight;
        if (inFlight(Kind::Accept) < pipeline::kAcceptsInFlight && takeAccepts(conn, maxBatch_)) {
            conn.kind = Kind::Accept;
        } else if (!readMayGo && inFlight(Kind::Cached) < pipeline::kCachedInFlight &&
                   takeCached(conn, maxBatch_)) {
            conn.kind = Kind::Cached;
        } else {
            const std::size_t n = std::min(reads_.size(), maxBatch_);
            conn.reads.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                conn.reads.push_back(std::move(reads_.front()));
                reads_.pop_front();
            }
            conn.kind = Kind::Read;
        }
        sendBatch(conn);
    }

    std::size_t inFlight(Kind kind) const {
        std::size_t n = 0;
        for (const Conn& conn : conns_) {
            n += conn.state == State::Busy && conn.kind == kind;
        }
        return n;
    }

    bool takeAccepts(Conn& conn, std::size_t limit) {
        for (auto it = accepts_.begin(); it != accepts_.end() && conn.accepts.size() < limit;) {
            if (keysInFlight_.count(it->key) != 0) {
                ++it;
                continue;
            }
            keysInFlight_.insert(it->key);
            conn.accepts.push_back(std::move(*it));
            it = accepts_.erase(it);
        }
        return !conn.accepts.empty();
    }

    // As takeAccepts, of the requests with the lockout of the first taken (one statement counts
    // with one lockout).
    bool takeCached(Conn& conn, std::size_t limit) {
        for (auto it = cached_.begin(); it != cached_.end() && conn.cached.size() < limit;) {
            const bool samePolicy = conn.cached.empty() ||
                                    (it->policy.failures == conn.cached.front().policy.failures &&
                                     it->policy.baseS == conn.cached.front().policy.baseS &&
                                     it->policy.maxS == conn.cached.front().policy.maxS);
            if (!samePolicy || keysInFlight_.count(it->key) != 0) {
                ++it;
                continue;
            }
            keysInFlight_.insert(it->key);
            conn.cached.push_back(std::move(*it));
            it = cached_.erase(it);
        }
        return !conn.cached.empty();
    }

    void sendBatch(Conn& conn) {
        std::string params[12];
        std::vector<std::string_view> phones;
        std::vector<std::string_view> keys;
        const char* name = nullptr;
        int count = 0;
        if (conn.kind == Kind::Read) {
            std::vector<std::string_view> users;
            for (const ReadItem& item : conn.reads) {
                phones.push_back(item.phone);
                keys.push_back(item.key);
                users.push_back(item.user);
            }
            params[0] = textArray(phones);
            params[1] = textArray(keys);
            params[2] = textArray(users);
            name = "verify_states";
            count = 3;
        } else if (conn.kind == Kind::Cached) {
            std::vector<std::string_view> boundPhones;
            std::vector<std::string_view> secrets;
            std::vector<std::int64_t> steps;
            std::vector<std::int64_t> times;
            std::vector<std::string_view> clients;
            std::vector<std::string_view> keyIds;
            std::vector<std::string_view> users;
            for (const CachedItem& item : conn.cached) {
                phones.push_back(item.phone);
                keys.push_back(item.key);
                boundPhones.push_back(item.boundPhone);
                secrets.push_back(item.secret);
                steps.push_back(item.step);
                times.push_back(item.now);
                clients.push_back(item.client);
                keyIds.push_back(item.keyId);
                users.push_back(item.user);
            }
            const LockoutPolicy& policy = conn.cached.front().policy;
            params[0] = textArray(phones);
            params[1] = textArray(keys);
            params[2] = textArray(boundPhones);
            params[3] = textArray(secrets);
            params[4] = integerArray(steps);
            params[5] = integerArray(times);
            params[6] = textArray(clients);
            params[7] = textArray(keyIds);
            params[8] = textArray(users);
            params[9] = std::to_string(policy.failures);
            params[10] = std::to_string(policy.baseS);
            params[11] = std::to_string(policy.maxS);
            name = "verify_cached";
            count = 12;
        } else {
            std::vector<std::int64_t> steps;
            std::vector<std::int64_t> times;
            std::vector<std::string_view> clients;
            std::vector<std::string_view> keyIds;
            std::vector<std::string_view> users;
            for (const AcceptItem& item : conn.accepts) {
                phones.push_back(item.phone);
                keys.push_back(item.key);
                steps.push_back(item.step);
                times.push_back(item.now);
                clients.push_back(item.client);
                keyIds.push_back(item.keyId);
                users.push_back(item.user);
            }
            params[0] = textArray(phones);
            params[1] = integerArray(steps);
            params[2] = textArray(keys);
            params[3] = integerArray(times);
            params[4] = textArray(clients);
            params[5] = textArray(keyIds);
            params[6] = textArray(users);
            name = "accept_steps";
            count = 7;
        }
        // libpq copies the values into its output buffer before the call returns.
        const char* values[12];
        for (int i = 0; i < 12; ++i) {
            values[i] = params[i].c_str();
        }
        conn.state = State::Busy;
        arm(conn, pipeline::kAnswerGrace);
        if (PQsendQueryPrepared(conn.pg, name, count, values, nullptr, nullptr, 0) != 1) {
            lost(conn, "PostgreSQL connection lost: " + pgFirstLine(PQerrorMessage(conn.pg)));
            return;
        }
        flush(conn);
    }

    // The connection broke: its requests fail with `error` (and, when no other connection is
    // left to take them, so does everything waiting); it is closed and dropped after the round.
    void lost(Conn& conn, const std::string& error) {
        std::vector<ReadItem> reads = std::move(conn.reads);
        std::vector<AcceptItem> accepts = std::move(conn.accepts);
        std::vector<CachedItem> cached = std::move(conn.cached);
        conn.reads.clear();
        conn.accepts.clear();
        conn.cached.clear();
        conn.kind = Kind::None;
        if (conn.result != nullptr) {
            PQclear(std::exchange(conn.result, nullptr));
        }
        if (conn.pg != nullptr) {
            PQfinish(conn.pg);
            conn.pg = nullptr;
        }
        conn.state = State::Idle;
        for (const AcceptItem& item : accepts) {
            keysInFlight_.erase(item.key);
        }
        for (const CachedItem& item : cached) {
            keysInFlight_.erase(item.key);
        }
        fail(reads, accepts, cached, error);
        bool othersLive = false;
        for (const Conn& other : conns_) {
            othersLive = othersLive || (other.pg != nullptr);
        }
        if (!othersLive) {
            failPending(error);
        }
    }

    void failPending(const std::string& error) {
        std::deque<ReadItem> reads = std::move(reads_);
        std::deque<AcceptItem> accepts = std::move(accepts_);
        std::deque<CachedItem> cached = std::move(cached_);
        reads_.clear();
        accepts_.clear();
        cached_.clear();
        fail(reads, accepts, cached, error);
    }

    template <typename Reads, typename Accepts, typename Cached>
    static void fail(Reads& reads, Accepts& accepts, Cached& cached, const std::string& error) {
        for (ReadItem& item : reads) {
            item.done(Result<std::optional<VerifyState>>::failure(Errc::Database, error));
        }
        for (AcceptItem& item : accepts) {
            item.done(Result<bool>::failure(Errc::Database, error));
        }
        for (CachedItem& item : cached) {
            item.done(Result<CachedVerify>::failure(Errc::Database, error));
        }
    }

    const std::string url_;
    const std::size_t maxConnections_;
    const std::size_t maxBatch_;
    const std::int64_t timeout_;    // ms; 0: no bound
    const std::string setTimeout_;  // the statement that sets the database's bound, or empty
    const int wake_;
    std::atomic<std::thread::id> threadId_{};

    // Handed in by other threads.
    std::mutex mutex_;
    std::vector<ReadItem> inReads_;
    std::vector<AcceptItem> inAccepts_;
    std::vector<CachedItem> inCached_;
    bool stopping_ = false;

    // The pipeline thread's own.
    std::list<Conn> conns_;
    std::deque<ReadItem> reads_;
    std::deque<AcceptItem> accepts_;
    std::deque<CachedItem> cached_;
    std::unordered_set<std::string> keysInFlight_;

    std::thread thread_;
};

PgPipeline::PgPipeline(std::string url, std::size_t connections, std::size_t maxBatch,
                       std::int64_t timeoutMs)
    : loop_(std::make_unique<Loop>(std::move(url), connections, maxBatch, timeoutMs)) {}

PgPipeline::~PgPipeline() = default;

void PgPipeline::read(std::string phone, std::string key, ReadDone done) {
    loop_->read(pipeline::ReadItem{std::move(phone), std::move(key), {}, std::move(done)});
}

void PgPipeline::readUser(std::string user, ReadDone done) {
    loop_->read(pipeline::ReadItem{{}, {}, std::move(user), std::move(done)});
}

void PgPipeline::accept(std::string phone, std::string key, std::int64_t step, std::int64_t now,
                        const ServerEvent& accepted, AcceptDone done) {
    loop_->accept(pipeline::AcceptItem{std::move(phone), std::move(key), step, now, accepted.client,
                                       accepted.keyId, accepted.user, std::move(done)});
}

void PgPipeline::verifyCached(std::string phone, const CachedBinding& binding,
                              std::optional<std::int64_t> step, std::int64_t now,
                              const LockoutPolicy& policy, const ServerEvent& event,
                              CachedDone done) {
    loop_->cached(pipeline::CachedItem{std::move(phone), binding.key, binding.phone, binding.secret,
                                       step ? *step : -1, now, event.client, event.keyId,
                                       event.user, policy, std::move(done)});
}

bool PgPipeline::onThread() const {
    return loop_->onThread();
}

}  // namespace zel::server
