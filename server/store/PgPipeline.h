#pragma once
// The verification's two statements on PostgreSQL, for many requests at once, from one thread
// that never blocks: it holds a few connections in libpq's non-blocking mode, sends the reads
// (or the accepted steps) waiting when a connection is free as one statement over arrays, and
// calls each request's continuation when the answer is in. Under load the requests that arrive
// while a statement runs share the next one, so the database parses, plans and commits once for
// a batch instead of once for each, and no request holds a thread while it waits.
//
// No two accepted steps of one key are in statements running at one time: the second waits for
// the first's answer, so the statements in flight never touch the same rows (nor deadlock on
// them) and each sees what the earlier one wrote.
//
// Continuations run on the pipeline's thread and must not block; they may queue further work on
// the pipeline.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Result.h"
#include "server/store/Store.h"

namespace zel::server {

class PgPipeline {
public:
    using ReadDone = std::function<void(Result<std::optional<VerifyState>>)>;
    using AcceptDone = std::function<void(Result<bool>)>;
    using CachedDone = std::function<void(Result<CachedVerify>)>;

    // Opens connections to `url` as the load asks for them, at most `connections`; a statement
    // answers at most `maxBatch` requests. With `timeoutMs` (0: none) the database ends a
    // statement that runs longer, and a connection that does not connect within it, or does not
    // answer a statement within it and a second more, is dropped: its requests fail.
    PgPipeline(std::string url, std::size_t connections, std::size_t maxBatch,
               std::int64_t timeoutMs = 0);
    // Runs what was queued, then closes the connections.
    ~PgPipeline();
    PgPipeline(const PgPipeline&) = delete;
    PgPipeline& operator=(const PgPipeline&) = delete;

    // The binding of `phone` and the lockout of `key`, as Store::verifyState.
    void read(std::string phone, std::string key, ReadDone done);
    // The same for the phone of the account `user`, as Store::verifyUserState.
    void readUser(std::string user, ReadDone done);
    // Records the step, as Store::acceptStep: with the verify-ok event of `accepted` (its client,
    // key id and user; the phone, key and time are the step's), in the same statement.
    void accept(std::string phone, std::string key, std::int64_t step, std::int64_t now,
                const ServerEvent& accepted, AcceptDone done);

    // A verification decided on a binding the process keeps, as Store::verifyCachedAsync: the
    // step recorded (with `step`) or the wrong code counted (without), in one statement that
    // first checks that `binding` is still the one `read` would give for `phone`. Its key waits
    // for the key's accepted steps in flight, as they wait for each other.
    void verifyCached(std::string phone, const CachedBinding& binding,
                      std::optional<std::int64_t> step, std::int64_t now,
                      const LockoutPolicy& policy, const ServerEvent& event, CachedDone done);

    // True on the pipeline's own thread (where waiting for it would never end).
    bool onThread() const;

private:
    class Loop;
    std::unique_ptr<Loop> loop_;
};

}  // namespace zel::server
