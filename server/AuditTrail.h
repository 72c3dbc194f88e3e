#pragma once
// The operator's side of the audit trail: `zelserver audit` (the events, as a table or one JSON
// object a line), `zelserver unbind PHONE`, and the pruning of events past `audit_days`, which
// runs on a thread of its own in small batches, never inside a request.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Result.h"
#include "server/ServerConfig.h"
#include "server/store/Store.h"

namespace zel::server {

// The first second of `--since TEXT` at `now`: "yyyy-MM-dd HH:mm:ss" or "yyyy-MM-dd" (UTC), or
// a time ago: a count and "d", "h", "m" or "s" ("7d"); std::nullopt for anything else.
std::optional<std::int64_t> parseSince(std::string_view text, std::int64_t now);

// One event as `audit --json` prints it: an object with time (UTC, "yyyy-MM-dd HH:mm:ss"),
// event, phone (masked), client, key_id, user, device, platform, model and version.
std::string eventJson(const ServerEvent& event);
// One event as a line of the table `audit` prints (tab-separated; "-" for an empty field).
std::string eventLine(const ServerEvent& event);

// What `zelserver audit [--since TIME] [--phone PHONE] [--json]` asks for.
struct AuditQuery {
    std::int64_t since = 0;
    std::string key;  // the phone's key; empty: every phone
    bool json = false;
};
// The query of the arguments after the verb, at `now`; std::nullopt (with a line on `err`) for
// bad ones.
std::optional<AuditQuery> parseAuditQuery(const std::vector<std::string>& args,
                                          const ServerConfig& config, std::int64_t now,
                                          std::ostream& err);
// Prints the events the query asks for: 0, or 1 when the database fails.
int auditCommand(Store& store, const AuditQuery& query, std::ostream& out, std::ostream& err);

// `zelserver unbind PHONE`: removes every binding of the phone's key, with an `unbound` event
// each; the phone's counters and lockout and its accounts stay. 1 when there is none.
int unbindCommand(Store& store, const ServerConfig& config, const std::string& phone,
                  std::int64_t now, std::ostream& out, std::ostream& err);

// Deletes the events older than `days` days at `now`, `batch` rows a statement, until none is
// left or `keepGoing` says stop; how many went. `days` 0 keeps everything.
Result<std::size_t> pruneAuditTrail(Store& store, std::int64_t now, std::int64_t days,
                                    std::size_t batch, const std::function<bool()>& keepGoing = {});

// Prunes the trail at start and then every `everyS` seconds on a thread of its own, each batch
// its own short statement with a pause after it, so the requests' writes go between them.
// `report` gets the outcome of each round (on that thread).
class AuditPruner {
public:
    AuditPruner(Store& store, const Clock& clock, std::int64_t days,
                std::function<void(const Result<std::size_t>&)> report, std::int64_t everyS = 3600);
    // Stops the thread (a batch in progress ends first).
    ~AuditPruner();
    AuditPruner(const AuditPruner&) = delete;
    AuditPruner& operator=(const AuditPruner&) = delete;

    static constexpr std::size_t kBatch = 1000;

private:
    void run();

    Store& store_;
    const Clock& clock_;
    std::int64_t days_;
    std::function<void(const Result<std::size_t>&)> report_;
    std::int64_t everyS_;
    std::mutex mutex_;
    std::condition_variable stopChanged_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zel::server
