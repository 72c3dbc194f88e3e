/*
 * Lists, removes and ages out what the server's store keeps about bindings. For a listing,
 * parseAuditQuery turns the arguments into a query and auditCommand prints each matching event as
 * a tab-separated line or a JSON object, with the phone masked in both. unbindCommand removes the
 * bindings of one phone and hands the store an event for it. AuditPruner repeats pruneAuditTrail
 * on a thread of its own, and one mutex, flag and condition variable let its destructor cut short
 * the waits between batches and rounds.
 */
#include "server/AuditTrail.h"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>

#include "platform/Log.h"
#include "server/OperatorEvents.h"
#include "server/PhoneText.h"
#include "server/threads/QuietThread.h"
#include "wire/ServerTime.h"
#include "wire/TokenCodeMath.h"

namespace zel::server {

namespace {

constexpr const char* kAuditUsage =
    "usage: zelserver audit [--since TIME] [--phone PHONE] [--json]";

// The pause after each batch of a pruning round: the requests' writes go in between.
constexpr std::chrono::milliseconds kBatchPause{20};

// Stored texts a token sent (device fields, user names) may hold control characters: shown as
// "?" so they cannot move the terminal.
std::string shown(std::string text) {
    for (char& c : text) {
        // The cast keeps bytes from 0x80 up, negative where char is signed, from passing for
        // control characters, so UTF-8 text survives. Tabs and newlines are replaced too, which
        // keeps a field from breaking eventLine's columns.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text.empty() ? "-" : text;
}

}  // namespace

// Tries a full UTC time first, then a bare date taken as its midnight, and last a count with a
// unit letter, which is measured back from `now`.
std::optional<std::int64_t> parseSince(std::string_view text, std::int64_t now) {
    if (auto at = parseUtcTimestamp(text)) {
        return at;
    }
    if (text.size() == 10) {
        if (auto day = parseUtcTimestamp(std::string(text) + " 00:00:00")) {
            return day;
        }  // else perhaps a time ago of ten characters ("100000000s")
    }
    if (text.size() < 2) {
        return std::nullopt;
    }
    std::int64_t count = 0;
    const char* end = text.data() + text.size() - 1;
    const auto [stop, ec] = std::from_chars(text.data(), end, count);
    // The number must reach right up to the unit letter, so "1x2d" gives nothing, and neither does
    // "-5d" or a count too large for 64 bits.
    if (ec != std::errc() || stop != end || count < 0) {
        return std::nullopt;
    }
    std::int64_t unit = 0;
    switch (text.back()) {
        case 'd':
            unit = 86400;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'm':
            unit = 60;
            break;
        case 's':
            unit = 1;
            break;
        default:
            return std::nullopt;
    }
    // Dividing here keeps count * unit from overflowing below. With `now` at 1000000, "7d" passes
    // (7 is not above 11) and gives 1000000 - 604800 = 395200, while "12d" gives 0.
    if (count > (now > 0 ? now : 0) / unit) {
        return 0;  // further back than the epoch: everything
    }
    return now - count * unit;
}

std::string eventJson(const ServerEvent& e) {
    const nlohmann::json object = {
        {"time", formatUtcTimestamp(e.time)},
        {"event", toString(e.kind)},
        {"phone", maskPhone(e.phone)},
        {"client", e.client},
        {"key_id", e.keyId},
        {"user", e.user},
        {"device", e.device},
        {"platform", e.platform},
        {"model", e.model},
        {"version", e.version},
    };
    // Bytes that are no UTF-8 (a token's device field) become U+FFFD instead of failing.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string eventLine(const ServerEvent& e) {
    std::string line = formatUtcTimestamp(e.time);
    // The fields stand in the order of the header that auditCommand prints, so a new one needs the
    // same place in both.
    for (const std::string& field : {std::string(toString(e.kind)), maskPhone(e.phone), e.client,
                                     e.keyId, e.user, e.device, e.platform, e.model, e.version}) {
        line += '\t';
        line += shown(field);
    }
    return line;
}

std::optional<AuditQuery> parseAuditQuery(const std::vector<std::string>& args,
                                          const ServerConfig& config, std::int64_t now,
                                          std::ostream& err) {
    AuditQuery query;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        // A --since or --phone that comes last has no value, matches no branch and ends in the
        // usage text. When an option is repeated, the later value wins.
        const bool hasValue = i + 1 < args.size();
        if (option == "--json") {
            query.json = true;
        } else if (option == "--since" && hasValue) {
            const auto at = parseSince(args[++i], now);
            if (!at) {
                err << "zelserver: --since: expected yyyy-MM-dd, \"yyyy-MM-dd HH:mm:ss\" (UTC) or "
                       "a time ago such as 7d, 12h, 30m\n";
                return std::nullopt;
            }
            query.since = *at;
        } else if (option == "--phone" && hasValue) {
            query.key = canonicalPhone(args[++i], config.defaultCountryCode);
            if (query.key.empty()) {
                err << "zelserver: --phone: the phone number holds no digit\n";
                return std::nullopt;
            }
        } else {
            err << kAuditUsage << "\n";
            return std::nullopt;
        }
    }
    return query;
}

int auditCommand(Store& store, const AuditQuery& query, std::ostream& out, std::ostream& err) {
    if (!query.json) {
        out << "time (UTC)\tevent\tphone\tclient\tkey id\tuser\tdevice\tplatform\tmodel\tversion\n";
    }
    // Rows are written as the store hands them over, so a read that fails midway may leave some in
    // `out` before the 1 is returned.
    const Status read = store.readEvents(query.since, query.key, [&](const ServerEvent& e) {
        out << (query.json ? eventJson(e) : eventLine(e)) << "\n";
    });
    if (!read) {
        err << "zelserver: " << read.error() << "\n";
        return 1;
    }
    return 0;
}

int unbindCommand(Store& store, const ServerConfig& config, const std::string& phone,
                  std::int64_t now, std::ostream& out, std::ostream& err) {
    const std::string key = canonicalPhone(phone, config.defaultCountryCode);
    if (key.empty()) {
        err << "zelserver: the phone number holds no digit\n";
        return 1;
    }
    // The key, not the typed spelling, selects the bindings. An empty list back means that nothing
    // was bound, which is reported as a failure too.
    const auto removed = store.unbind(key, operatorEvent(EventKind::Unbound, now, phone, key));
    if (!removed) {
        err << "zelserver: " << removed.error() << "\n";
        return 1;
    }
    if (removed.value().empty()) {
        err << "zelserver: no binding of " << maskPhone(phone) << "\n";
        return 1;
    }
    for (const Binding& b : removed.value()) {
        out << "unbound " << maskPhone(b.phone) << "\n";
        logf("binding of %s removed by the operator", maskPhone(b.phone).c_str());
    }
    return 0;
}

Result<std::size_t> pruneAuditTrail(Store& store, std::int64_t now, std::int64_t days,
                                    std::size_t batch, const std::function<bool()>& keepGoing) {
    std::size_t total = 0;
    // With a batch of 0 no round would count as short below and the loop could run on without end.
    if (days <= 0 || batch == 0) {
        return total;
    }
    const std::int64_t before = now - days * 86400;
    for (;;) {
        const auto pruned = store.pruneEvents(before, batch);
        if (!pruned) {
            return pruned;
        }
        total += pruned.value();
        // A short batch means nothing old is left: 250 old events in batches of 100 go as 100,
        // 100, 50. keepGoing is asked only after a full batch, and a false from it still returns
        // the count so far.
        if (pruned.value() < batch || (keepGoing && !keepGoing())) {
            return total;
        }
    }
}

AuditPruner::AuditPruner(Store& store, const Clock& clock, std::int64_t days,
                         std::function<void(const Result<std::size_t>&)> report,
                         std::int64_t everyS)
    : store_(store),
      clock_(clock),
      days_(days),
      report_(std::move(report)),
      everyS_(everyS > 0 ? everyS : 1) {
    // Started in the body, after the initialiser list, because run() uses those members at once.
    // With days of 0 or less there is no thread, hence the joinable() test in the destructor.
    if (days_ > 0) {
        thread_ = startQuietThread([this] { run(); });
    }
}

AuditPruner::~AuditPruner() {
    {
        // Setting the flag under the mutex keeps run() from missing the wake-up between testing
        // stopping_ and falling asleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void AuditPruner::run() {
    // Between batches and rounds the thread waits on the monotonic clock, or for the stop.
    const auto pauseOrStop = [this](std::chrono::milliseconds pause) {
        std::unique_lock lock(mutex_);
        // True when the pause ran out, false once a stop is asked for. The flag is tested before
        // sleeping, so a stop that came earlier costs no wait.
        return !stopChanged_.wait_for(lock, pause, [this] { return stopping_; });
    };
    for (;;) {
        // The first round runs without a pause before it. A stop between batches ends the round
        // early; its result is still reported, then the wait below returns at once and the thread
        // ends.
        const auto pruned = pruneAuditTrail(store_, truncatedSeconds(clock_.now()), days_, kBatch,
                                            [&] { return pauseOrStop(kBatchPause); });
        if (report_) {
            report_(pruned);
        }
        if (!pauseOrStop(std::chrono::seconds(everyS_))) {
            return;
        }
    }
}

}  // namespace zel::server
