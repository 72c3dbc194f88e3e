#pragma once
// The service's storage. Every piece of state lives here, none in the process, so several
// zelserver processes on one PostgreSQL database serve the same tokens. Two backends: SQLite
// (embedded, the default) and PostgreSQL; one schema, versioned in the table schema_version.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Result.h"
#include "server/store/ServerEvent.h"

namespace zel::server {

// The code state, send counts and lockout of one phone number, keyed by its canonical form
// (canonicalPhone), so that every spelling of a number shares them.
struct PhoneRecord {
    std::string code;              // the active verification code, sealed; empty when none
    std::int64_t codeExpires = 0;  // the first second at which the code is no longer valid
    std::int64_t lastSend = 0;     // 0 when never sent
    std::int64_t sendDay = 0;      // the UTC day (seconds / 86400) that daySends counts
    std::int64_t daySends = 0;
    // The activation's lockout (wrong activation codes; it holds back code requests and
    // activations, never the verification of a binding, which counts its own: VerifyState).
    std::int64_t failures = 0;     // consecutive failed activations
    std::int64_t lockouts = 0;     // lockouts since the last success: each one lasts longer
    std::int64_t lockedUntil = 0;  // the first second at which the phone is no longer locked
    std::int64_t lastSeen = 0;     // the last change; idle rows are pruned
};

// The sends of one client address on one UTC day, and what it is counted with: an attacker
// holding many addresses of one network, or many networks, meets the caps of those.
struct ClientRecord {
    std::int64_t sends = 0;         // of the client address
    std::int64_t networkSends = 0;  // of its network (sendNetwork): every address in it
    std::int64_t totalSends = 0;    // of every client: the whole service's day
};

// The network whose sends a client address also counts in: its /24 for IPv4 (an IPv4-mapped
// IPv6 address included), its /64 for IPv6, as "192.0.2.0/24" or "2001:db8:1:2::/64"; "" for
// a text that is no address.
std::string sendNetwork(std::string_view client);

// A bound token: the phone number exactly as the token sent it (its seed is built from that
// text), the verification code of its token seed, the device.
struct Binding {
    std::string phone;
    std::string secret;  // the verification code
    std::string device;
    std::string platform;
    std::string model;
    std::string version;
    std::int64_t boundAt = 0;
    std::optional<std::int64_t> lastStep;  // the last step accepted for this binding
};

// What a repeat of an activation is checked against: the binding of one exact phone text, its
// time and the step of the activation code that made it (none for bindings from before steps
// were kept).
struct BoundActivation {
    std::string secret;
    std::int64_t boundAt = 0;
    std::optional<std::int64_t> step;
};

// A lockout that grows: `failures` in a row lock for `baseS`, each further lockout before a
// success for twice as long, at most `maxS`.
struct LockoutPolicy {
    std::int64_t failures = 10;
    std::int64_t baseS = 60;
    std::int64_t maxS = 3600;
};

// What counting a wrong code at the verification did.
struct VerifyFailure {
    bool counted = false;          // false: the verification was locked, nothing was counted
    bool lockedNow = false;        // this failure locked it
    std::int64_t lockedUntil = 0;  // the first second at which it is no longer locked
};

// What one phone transaction sees and may change.
struct PhoneTxn {
    PhoneRecord phone;            // defaults for a phone never seen
    ClientRecord client;          // the client's sends of the day named, when one is named
    std::optional<Binding> bind;  // set to store a binding, replacing the phone's earlier one
    // Written with the change, in its transaction (nothing of them when the change is not kept).
    std::vector<ServerEvent> events;
    // Whether a binding of the phone key is stored, read within the transaction when called (a
    // database error ends the transaction: nothing is written).
    std::function<bool()> keyBound;
};

// A relying party's account: a user name and the phone of its binding, as the operator typed
// it, with its key (several users may name one phone).
struct Account {
    std::string user;
    std::string phone;
    std::string key;
};

// What a verification reads: the binding (its phone's exact text, as the seed needs) and the
// verification's lockout of its key.
struct VerifyState {
    std::string phone;
    std::string key;
    std::string secret;
    std::optional<std::int64_t> lastStep;
    std::int64_t failures = 0;
    std::int64_t lockedUntil = 0;
};

// A binding as the process last saw it (PostgreSQL keeps them in memory, see BindingCache): the
// bound phone's exact text, its key and its sealed secret. Never the last step or the lockout.
struct CachedBinding {
    std::string phone;
    std::string key;
    std::string secret;
};

// What a verification checked against a cached binding did, in its one statement.
struct CachedVerify {
    enum class Outcome {
        Accepted,  // the step was recorded, the failures cleared, verify-ok written
        Counted,   // the wrong code was counted, verify-failed written (and locked, if it locked)
        Replayed,  // that step or a later one was already recorded: nothing written
        Locked,    // the verification is locked until lockedUntil: nothing written
        // The binding is no longer the cached one (rebound, unbound, another spelling now
        // chosen) or the statement could not tell what else held it back: nothing written; the
        // verification must read the binding (verifyState) and decide on that.
        Changed,
    };
    Outcome outcome = Outcome::Changed;
    bool lockedNow = false;        // Counted: this failure locked it
    std::int64_t lockedUntil = 0;  // Counted, Locked: the first second it is no longer locked
};

// A reading of the monotonic clock that a replay cache row's age is also kept on: which clock
// (CLOCK_MONOTONIC is one per boot of a machine: its boot id) and its whole seconds. An empty
// `clock` keeps the age on the wall clock alone.
struct MonotonicTime {
    std::string clock;
    std::int64_t now = 0;
};

// The bindings whose last accepted step is later than the step asked about.
struct StepsAhead {
    std::size_t bindings = 0;
    std::int64_t newestStep = 0;  // the latest of their steps; 0 when there is none
};

// An event waiting in the queue for the relying parties' receiver (events_url).
struct QueuedEvent {
    std::string id;    // random hex, also in the body: a receiver drops a second delivery of it
    std::string body;  // the JSON sent, byte for byte as signed
    std::int64_t createdAt = 0;
    std::int64_t attempts = 0;  // tries begun so far
    std::int64_t nextAt = 0;    // not tried before this second
};

class Store {
public:
    virtual ~Store() = default;

    // "sqlite" or "postgresql".
    virtual const char* backend() const = 0;

    // Runs `change` on the record of the phone key (and on the sends of `client` on `day` when
    // `client` is not empty: its own, its network's and the service's total, rows of client_sends
    // locked in that order), all locked against every other process for the transaction, and
    // writes back what it left when it returns true; nothing is written when it returns false.
    virtual Status updatePhone(const std::string& phone, const std::string& client,
                               std::int64_t day, const std::function<bool(PhoneTxn&)>& change) = 0;

    // Records a signature until `expires`; false when it is already recorded (a replay).
    // Signatures whose time has passed are pruned: on the wall clock (`now`) and, for the rows
    // written on the same monotonic clock as `mono`, on that clock too, so that a wall clock
    // that steps ahead and back again prunes no row whose request is still within the window.
    virtual Result<bool> rememberSignature(const std::string& sign, std::int64_t expires,
                                           std::int64_t now, const MonotonicTime& mono) = 0;

    // The binding of `phone` (that exact text, else the latest binding of another spelling with
    // the same key) and the lockout of the key; std::nullopt when the phone is not bound.
    virtual Result<std::optional<VerifyState>> verifyState(const std::string& phone,
                                                           const std::string& key) = 0;

    // The same for the phone of the account `user`, in one read; std::nullopt when there is no
    // such account or its phone is not bound.
    virtual Result<std::optional<VerifyState>> verifyUserState(const std::string& user) = 0;

    // Records `step` as the binding's last accepted one, only when it is later than the stored
    // one and the key's verification is not locked at `now`; clears the key's verification
    // failures and lockout, and writes `accepted` (a verify-ok event) with them. False when
    // another request got there first or the key is locked.
    virtual Result<bool> acceptStep(const std::string& phone, const std::string& key,
                                    std::int64_t step, std::int64_t now,
                                    const ServerEvent& accepted) = 0;

    // Counts a wrong code at the verification of `key` at `now`, in one atomic step against
    // every other request of every process, and only while the key's verification is not
    // locked; the count that reaches policy.failures locks it. A counted failure writes `failed`
    // (a verify-failed event) with it, and a `locked` event beside it when it locks. When nothing
    // was counted (locked) the lock's end as it now stands.
    virtual Result<VerifyFailure> countVerifyFailure(const std::string& key, std::int64_t now,
                                                     const LockoutPolicy& policy,
                                                     const ServerEvent& failed) = 0;

    // The binding of exactly the text `phone`; std::nullopt when there is none.
    virtual Result<std::optional<BoundActivation>> boundActivation(const std::string& phone) = 0;

    // Clears the lock, the failures and the lockouts of a key and writes `unlocked` with it;
    // false (nothing written) when the key is unknown.
    virtual Result<bool> unlock(const std::string& key, const ServerEvent& unlocked) = 0;

    // Deletes every binding of a key (each spelling of the number), the phone's counters and
    // lockout kept, and writes one `unbound` event for each with its phone text and device
    // fields (the rest as `unbound` gives them). The bindings removed; none when there was none.
    virtual Result<std::vector<Binding>> unbind(const std::string& key,
                                                const ServerEvent& unbound) = 0;

    // The trail's events from `since` on (of the phone key `key` only, unless empty), in the
    // order they were written, each handed to `row`.
    virtual Status readEvents(std::int64_t since, const std::string& key,
                              const std::function<void(const ServerEvent&)>& row) = 0;
    // Deletes at most `limit` events older than `before`; how many went.
    virtual Result<std::size_t> pruneEvents(std::int64_t before, std::size_t limit) = 0;

    // The bindings whose last accepted step is later than `after` (accepted while the clock was
    // ahead): how many, and the latest of those steps. Reads every binding.
    virtual Result<StepsAhead> stepsAhead(std::int64_t after) = 0;
    // Sets the last accepted step of the bindings of `key` (every binding when empty) whose step
    // is later than `after` to `to`, with `reset` in the audit trail for each (its phone and key
    // those of the binding); how many changed.
    virtual Result<std::size_t> resetSteps(const std::string& key, std::int64_t after,
                                           std::int64_t to, const ServerEvent& reset) = 0;

    // Deletes the records of keys not changed since `before` and not locked at `now`.
    virtual Status prunePhones(std::int64_t before, std::int64_t now) = 0;

    // Replaces the stored secret of `phone` when it still is `from`; false otherwise.
    virtual Result<bool> replaceSecret(const std::string& phone, const std::string& from,
                                       const std::string& to) = 0;

    // Every binding, ordered by phone.
    virtual Result<std::vector<Binding>> bindings() = 0;

    // The phone keys holding a verification code and the code as stored, ordered by key.
    virtual Result<std::vector<std::pair<std::string, std::string>>> pendingCodes() = 0;
    // Replaces the stored code of a phone key when it still is `from`; false otherwise.
    virtual Result<bool> replaceCode(const std::string& key, const std::string& from,
                                     const std::string& to) = 0;
    // Makes the values that writes replaced unreadable in the database's own files, as far as
    // the backend can: SQLite copies its WAL into the database file and truncates it (its freed
    // space is zeroed on every write); PostgreSQL keeps its WAL and old row versions to itself,
    // and nothing is done.
    virtual Status scrub() { return Status::success(); }

    // Whether writes can be trusted now: a failure when the last write failed (until a write
    // succeeds), or, for good and with Errc::NotFound, when the database is no longer the file
    // that was opened (SQLite: removed or replaced under the running service), in which case
    // every write is refused.
    virtual Status writeHealth() = 0;

    // Stores the accounts (each replacing an account of the same user name), all in one
    // transaction: all or none, with an account-added event for each (its user, phone and key,
    // the rest as `added` gives them). The number of them that were new.
    virtual Result<std::size_t> putAccounts(const std::vector<Account>& accounts,
                                            const ServerEvent& added) = 0;
    // Deletes an account, writing `removed` with its user, phone and key; false (nothing written)
    // when there is none of that name.
    virtual Result<bool> removeAccount(const std::string& user, const ServerEvent& removed) = 0;
    // Every account, ordered by user name.
    virtual Result<std::vector<Account>> accounts() = 0;
    // Sets the key of every binding and account to `keyOf` its phone where it differs (rows from
    // before keys were stored, or after a change of the country code); how many changed. Part of
    // the start: on PostgreSQL, like the migration, unbounded in time and one process at a time.
    virtual Result<std::size_t> rekeyPhones(
        const std::function<std::string(const std::string&)>& keyOf) = 0;

    // The end of the re-binding hold kept for a phone key (rebind_hold_s); 0 when none is.
    virtual Result<std::int64_t> rebindHold(const std::string& key) = 0;
    // Keeps `until` as the end of the key's re-binding hold; holds ended by `now` are pruned.
    virtual Status holdRebind(const std::string& key, std::int64_t until, std::int64_t now) = 0;

    // The relying parties' queue: at most `limit` events whose next try is due at `now`, the
    // longest waiting first.
    virtual Result<std::vector<QueuedEvent>> dueEvents(std::int64_t now, std::size_t limit) = 0;
    // Takes `event` for one try, counting it and setting the try after it to `nextAt`; false
    // when another process took it first (its next try is no longer the one read).
    virtual Result<bool> claimEvent(const QueuedEvent& event, std::int64_t nextAt) = 0;
    // Removes an event from the queue (delivered, or given up).
    virtual Status dropEvent(const std::string& id) = 0;

    // The verification's calls in a form that need not hold the caller: `done` gets the answer,
    // on a thread of the store's choosing. By default the call itself answers, on the calling
    // thread, before it returns.
    virtual void verifyStateAsync(const std::string& phone, const std::string& key,
                                  std::function<void(Result<std::optional<VerifyState>>)> done) {
        done(verifyState(phone, key));
    }
    virtual void verifyUserStateAsync(
        const std::string& user, std::function<void(Result<std::optional<VerifyState>>)> done) {
        done(verifyUserState(user));
    }
    virtual void acceptStepAsync(const std::string& phone, const std::string& key,
                                 std::int64_t step, std::int64_t now, const ServerEvent& accepted,
                                 std::function<void(Result<bool>)> done) {
        done(acceptStep(phone, key, step, now, accepted));
    }
    virtual void countVerifyFailureAsync(const std::string& key, std::int64_t now,
                                         const LockoutPolicy& policy, const ServerEvent& failed,
                                         std::function<void(Result<VerifyFailure>)> done) {
        done(countVerifyFailure(key, now, policy, failed));
    }
    virtual void updatePhoneAsync(const std::string& phone, const std::string& client,
                                  std::int64_t day, std::function<bool(PhoneTxn&)> change,
                                  std::function<void(Status)> done) {
        done(updatePhone(phone, client, day, change));
    }

    // The binding this process holds for `key` (as the last read, bind or the start's fill left
    // it); none when it holds none or keeps no bindings (the default, and SQLite's).
    virtual std::optional<CachedBinding> cachedBinding(const std::string& key) {
        (void)key;
        return std::nullopt;
    }
    // A verification of `phone` (the request's text) decided on `binding` in one statement:
    // with `step`, the code matched that step of the binding's seed: recorded as acceptStep
    // does; without, the code matched no step: counted as countVerifyFailure does. Either only
    // while `binding` is still the one verifyState would read for `phone` (its text and sealed
    // secret), else nothing is written and the outcome is Changed. `event` is the verify-ok or
    // verify-failed event (the locked one is made from it). By default always Changed.
    virtual void verifyCachedAsync(const std::string& phone, const CachedBinding& binding,
                                   std::optional<std::int64_t> step, std::int64_t now,
                                   const LockoutPolicy& policy, const ServerEvent& event,
                                   std::function<void(Result<CachedVerify>)> done) {
        (void)phone, (void)binding, (void)step, (void)now, (void)policy, (void)event;
        done(CachedVerify{});
    }
    // Loads the stored bindings into the process's cache, on a thread of the store's own, and
    // calls `done` with how many it holds then (from that thread; at once when there is no
    // cache). The store serves meanwhile: a key not loaded yet is read as without a cache.
    virtual void warmBindingCache(std::function<void(Result<std::size_t>)> done) {
        done(std::size_t{0});
    }

    // Where a request that touches nothing but this store is best run.
    enum class Execution {
        // On a database worker, which the store's calls hold while they wait.
        Workers,
        // Handed to the store's writer thread with runOnWriter (SQLite, which makes its writes
        // on a thread of its own): work that mostly writes is cheapest there.
        Writer,
        // Started on the HTTP engine's I/O thread: the asynchronous calls above answer from a
        // thread of the store's own without holding the caller (PostgreSQL), so a verification
        // takes no database worker while it waits.
        Async,
    };
    virtual Execution execution() const { return Execution::Workers; }

    // With `on`, the events the relying parties hear of (forRelyingParties) are also queued
    // for them (event_queue, see EventSender) by the statement that writes them to the trail,
    // in the same transaction. Off by default: nothing is queued without a receiver.
    void queueEventsForRelyingParties(bool on) { queueEvents_.store(on); }

    // Runs `work` after the writes queued before it, on the writer thread where there is one,
    // with every call `work` makes on this store joining the transaction that the writes queued
    // together share; then `finished(true)` once that transaction is committed, or
    // `finished(false)` when it is not (nothing `work` wrote is kept). Without a writer thread
    // both run at once on the calling thread. `work` must not wait on anything but the store.
    virtual void runOnWriter(std::function<void()> work, std::function<void(bool)> finished) {
        work();
        finished(true);
    }

protected:
    std::atomic<bool> queueEvents_{false};
};

// The events the backends write for what they find: `base` (its time, client and key) as an
// unbound event with the phone text and device fields of a binding removed, or as an event of
// `kind` with the user and phone of an account.
ServerEvent unboundEvent(ServerEvent base, const Binding& removed);
ServerEvent accountEvent(ServerEvent base, EventKind kind, const std::string& user,
                         const std::string& phone, const std::string& key);

// "sqlite:PATH" (the folder is created) or "postgresql://..." / "postgres://..."; the schema is
// created or migrated on opening. `poolSize` bounds the connections held. With `mustExist` (the
// data folder remembers a database), a missing or empty database, or one without the schema, is
// an error instead of a fresh start. A SQLite file must pass PRAGMA quick_check. On PostgreSQL
// a statement that runs longer than `timeoutMs` (0: no bound) is ended by the database and
// fails; the schema's migration is not bounded.
// What the database URL does not say: SQLite's page cache of the connection that runs every
// write and the verifications' reads, in MiB (the bindings of a million phones and their two
// indexes take about 100 MiB; past the cache each page a verification needs is read from the
// system's file cache again). And the WAL's length in pages past which its checkpoint starts it
// again from the beginning, waiting a moment for the readers of its frames (under a steady load
// some reader always holds one, and the WAL would otherwise grow as long as the load lasts).
// And PostgreSQL's bindings kept in the process (BindingCache): at most that many entries, 0
// none (operator commands keep none).
struct StoreTuning {
    std::int64_t sqliteCacheMb = 128;
    int sqliteWalRestartPages = 65536;  // 256 MiB of 4 KiB pages
    std::size_t bindingCacheEntries = 0;
};

Result<std::unique_ptr<Store>> openStore(const std::string& databaseUrl, std::size_t poolSize,
                                         bool mustExist = false, std::int64_t timeoutMs = 0,
                                         const StoreTuning& tuning = {});

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, std::size_t poolSize,
                                               bool mustExist = false,
                                               const StoreTuning& tuning = {});
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, std::size_t poolSize,
                                                 bool mustExist = false, std::int64_t timeoutMs = 0,
                                                 const StoreTuning& tuning = {});

}  // namespace zel::server
