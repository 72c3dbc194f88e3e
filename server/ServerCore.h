#pragma once
// The reference service's endpoints, free of the HTTP library: each takes what the transport
// read and gives the answer to send. All state goes through the Store; the clock is injected.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/Settings.h"
#include "server/ClockSteps.h"
#include "server/Metrics.h"
#include "server/Policy.h"
#include "server/RequestAuth.h"
#include "server/RequestTarget.h"
#include "server/SecretBox.h"
#include "server/ServerConfig.h"
#include "server/VerificationCode.h"
#include "server/VerifyKeys.h"
#include "server/sms/SmsGateway.h"
#include "server/store/Store.h"

namespace zel::server {

struct Reply {
    int status = 200;
    std::string_view contentType = "application/json";  // a literal: it is never copied
    std::string body;
    std::int64_t retryAfterS = 0;  // sent as Retry-After when positive
};

class ServerCore {
public:
    // `random` defaults to the operating system's CSPRNG.
    ServerCore(ServerConfig config, Settings settings, Store& store, SmsGateway& gateway,
               const Clock& clock, RandomSource random = {});

    // GET /UtcNow/: the service's UTC time, "yyyy-MM-dd HH:mm:ss".
    Reply utcNow() const;
    // PUT /v2/Activation/...: the code request or the activation, signed.
    Reply activation(const SignedInput& input, std::string_view clientAddress);
    // POST /v2/Verify: {"phone": "...", "code": "123456"} or {"user": "...", "code": "123456"}
    // (the phone of the user's account), for a caller whose one Authorization
    // header is "Bearer <key>" with a key of acceptVerifyKeys; 401 for any other caller.
    // `clientAddress` (after trusted_proxies) goes into the audit trail.
    Reply verify(const std::vector<std::string_view>& authorization, std::string_view body,
                 std::string_view clientAddress = {});
    // The same, answered through `done` as the store's asynchronous calls come back: on the
    // calling thread before it returns when the store answers at once, else on the store's.
    void verifyAsync(const std::vector<std::string_view>& authorization, std::string_view body,
                     std::string_view clientAddress, std::function<void(Reply)> done);
    // GET /healthz: 200 when the database answers and takes writes; 503 when it does not answer,
    // after a failed write until a write succeeds (the check tries one), and for good once the
    // SQLite file was removed or replaced under the service. A 200 names the bindings whose last
    // accepted step is ahead of the clock, when there are any:
    // {"ok":true,"clock":{"bindings_ahead":N,"step_ahead_s":S,"see":"zelserver clock-check"}}.
    Reply healthz();
    // The clock check of the start: logs the bindings ahead of the clock, if any.
    void checkClock();
    // GET /metrics: the counters in Prometheus' text format.
    Reply metrics() const;
    // GET /lookup?id=...: the store's answer about this application.
    Reply lookup(std::string_view target) const;
    // GET /help/default.html.
    Reply help() const;

    // Reads the help page file; false (and a log line) when it cannot.
    bool loadHelpPage();

    // Seals the binding secrets and pending codes stored from now on, and opens sealed ones.
    // Without a box they are stored as they are (tests of other parts).
    void sealSecretsWith(const SecretBox& box);

    // The keys of the login servers that may call /v2/Verify; none: every call is refused.
    void acceptVerifyKeys(VerifyKeys keys) { verifyKeys_ = std::move(keys); }

    // The settings the transport reads (trusted_proxies, for one).
    const ServerConfig& config() const { return config_; }

    // The counters, for the transport's request timing.
    Metrics& counters() { return metrics_; }

    // The store, for the transport's choice of the thread a request runs on.
    Store& store() { return store_; }

private:
    Reply codeRequest(const std::string& phone, const std::string& key,
                      std::string_view clientAddress, std::int64_t now);
    Reply activate(const std::string& phone, const std::string& key, const ActivationTarget& target,
                   std::string_view clientAddress, std::int64_t now);
    Reply repeatedActivation(const std::string& phone, const ActivationTarget& target,
                             std::int64_t now, std::int64_t step);
    // `healthy` with the bindings ahead of the clock named, when there are any.
    Reply clockReport(Reply healthy);
    // The end of the re-binding hold a code request for the phone starts now, or of the one that
    // still runs; 0 when the phone is not bound or rebind_hold_s is 0.
    Result<std::int64_t> rebindHoldEnd(const std::string& phone, const std::string& key,
                                       std::int64_t now);
    // 503 "storage unavailable", counted.
    Reply storageUnavailable();
    // The stored secret of a binding, opened.
    Result<std::string> openSecret(const std::string& phone, const std::string& stored) const;
    // A pending code as stored: sealed for its phone key when there is a box.
    std::optional<std::string> sealCode(const std::string& key, const std::string& code) const;
    // The pending code of a stored value; std::nullopt (and a log line) when it does not open.
    std::optional<std::string> openCode(const std::string& key, const std::string& stored) const;
    // The key of the phone's limits and lockout.
    std::string phoneKey(std::string_view phone) const;
    // An event of `kind` for the phone (its text and key) at `now`: what every event the core
    // records starts from. The store writes it with the change it records.
    static ServerEvent event(EventKind kind, const std::string& phone, const std::string& key,
                             std::int64_t now);
    // The rest of a verification once its binding was read; `caller` holds the client, the key
    // id and the user name of the request, for its events.
    void verifyRead(const std::string& code, std::int64_t now, const char* notBound,
                    const ServerEvent& caller, const Result<std::optional<VerifyState>>& state,
                    std::function<void(Reply)> done);
    // A verification by phone decided on the binding the store keeps for its key, in one
    // statement; the read's path (verifyRead) when the store finds it changed.
    void verifyCached(const std::string& phone, const std::string& key, const std::string& code,
                      std::int64_t now, const ServerEvent& caller, const CachedBinding& binding,
                      std::function<void(Reply)> done);
    // The read's path of a verification by phone.
    void verifyByRead(const std::string& phone, const std::string& key, const std::string& code,
                      std::int64_t now, const ServerEvent& caller, std::function<void(Reply)> done);
    // A matched code whose step was not recorded: "code already used", or 423 when locked.
    void stepRefused(const std::string& phone, const std::string& key, const std::string& masked,
                     std::int64_t now, std::function<void(Reply)> done);
    void countFailedVerify(ServerEvent failed, const std::string& masked, std::int64_t now,
                           std::function<void(Reply)> done);
    // The answer to a wrong code once the store has counted it (`failure.counted`; locking the
    // phone if `failure.lockedNow`) or refused it because the phone was locked.
    Reply failureAnswer(const std::string& masked, const VerifyFailure& failure, std::int64_t now);
    std::int64_t nowSeconds() const;
    std::int64_t currentStep() const;

    ServerConfig config_;
    Settings settings_;
    Store& store_;
    SmsGateway& gateway_;
    const Clock& clock_;
    RandomSource random_;
    SendLimits limits_;
    LockoutPolicy lockout_;
    std::optional<SecretBox> box_;
    // What a repeated activation for a phone not bound opens and computes in place of a
    // binding's secret, sealed as a binding's is (for the phone text kDecoyPhone).
    static constexpr std::string_view kDecoyPhone = "decoy";
    std::string decoySecret_;
    VerifyKeys verifyKeys_;
    Metrics metrics_;
    std::string helpPage_;
    ClockWatch clockWatch_;
};

}  // namespace zel::server
