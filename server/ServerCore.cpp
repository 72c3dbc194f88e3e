#include "server/ServerCore.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "platform/Log.h"
#include "server/Accounts.h"
#include "server/PhoneText.h"
#include "server/threads/WaitFor.h"
#include "wire/ServerTime.h"
#include "wire/TokenCodeMath.h"

namespace zel::server {

namespace {

Reply jsonReply(int status, const nlohmann::json& body) {
    return Reply{status, "application/json", body.dump()};
}

Reply errorReply(int status, const std::string& error) {
    return jsonReply(status, {{"ok", false}, {"error", error}});
}

// A phone row untouched this long holds nothing a limit still needs (the daily counts are of
// today, a code lives minutes); it is pruned unless the phone is locked.
constexpr std::int64_t kIdlePhoneS = 2 * 86400;

Reply okReply(int status = 200) {
    return jsonReply(status, {{"ok", true}});
}

int statusOf(AuthFailure failure) {
    switch (failure) {
        case AuthFailure::NotAscii:
        case AuthFailure::MissingHeaders:
        case AuthFailure::BadTimestamp:
        case AuthFailure::UnknownScheme:
            return 400;
        default:
            return 401;
    }
}

// Meant for refusals only: SendVerdict::Send would come out as 429, so callers test for it first.
int statusOf(SendVerdict verdict) {
    return verdict == SendVerdict::Locked ? 423 : 429;
}

Reply lockedReply(std::int64_t lockedFor) {
    Reply reply = errorReply(423, "phone locked");
    reply.retryAfterS = lockedFor;
    return reply;
}

bool isSixDigits(const std::string& text) {
    return text.size() == 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ServerCore::ServerCore(ServerConfig config, Settings settings, Store& store, SmsGateway& gateway,
                       const Clock& clock, RandomSource random)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      store_(store),
      gateway_(gateway),
      clock_(clock),
      random_(std::move(random)) {
    limits_ = SendLimits{config_.codeTtlS,       config_.resendIntervalS, config_.dailyCapPhone,
                         config_.dailyCapClient, config_.dailyCapNetwork, config_.dailyCapTotal};
    lockout_ = LockoutPolicy{config_.lockoutFailures, config_.lockoutBaseS, config_.lockoutMaxS};
    decoySecret_.assign(config_.codeFormat.length, kUnambiguousSymbols.front());
    if (!preparePhoneText()) {
        logLine("the Unicode normalisation data cannot be loaded: phone keys will be empty");
    }
}

void ServerCore::sealSecretsWith(const SecretBox& box) {
    box_ = box;
    const std::string plain(config_.codeFormat.length, kUnambiguousSymbols.front());
    if (auto sealed = box.seal(kDecoyPhone, plain)) {
        decoySecret_ = std::move(*sealed);
    }
}

// Limits, expiry times and locks are reckoned in these whole seconds.
std::int64_t ServerCore::nowSeconds() const {
    return truncatedSeconds(clock_.now());
}

// The number of the current token step, counted from the configured epoch. Activation and
// verification both build their ranges of accepted steps around it.
std::int64_t ServerCore::currentStep() const {
    return stepCount<std::int64_t>(clock_.now(), 0, settings_.tokenEpoch);
}

Reply ServerCore::utcNow() const {
    // The text changes once a second and this is the busiest request: each thread keeps the
    // text of the last second it formatted.
    thread_local std::int64_t second = std::numeric_limits<std::int64_t>::min();
    thread_local std::string text;
    const std::int64_t now = nowSeconds();
    // The starting value of `second` matches no real time, so a thread's first call formats.
    // Testing for a difference, not for a later time, also refreshes the text when the clock is
    // set back. Being per thread, the pair needs no lock.
    if (now != second) {
        text = formatUtcTimestamp(now);
        second = now;
    }
    return Reply{200, "text/plain; charset=utf-8", text};
}

Reply ServerCore::activation(const SignedInput& input, std::string_view clientAddress) {
    const std::int64_t now = nowSeconds();
    const AuthResult auth =
        checkSignature(input, settings_.signingPrefix, now, config_.signatureWindowS);
    if (!auth) {
        logf("signed request refused: %s", toString(auth.failure));
        return errorReply(statusOf(auth.failure), toString(auth.failure));
    }
    auto target = parseActivationTarget(input.target);
    if (!target) {
        logf("signed request refused: %s", target.error().c_str());
        return errorReply(400, "malformed activation path");
    }
    auto phone =
        decodePhonePath(target->encryptedPhone, settings_.phoneCipherKey, settings_.phoneCipherIv);
    if (!phone) {
        logf("signed request refused: %s", phone.error().c_str());
        return errorReply(400, "unreadable phone number");
    }
    const std::string key = phoneKey(*phone);
    if (key.empty()) {
        logLine("signed request refused: the phone number holds no digit");
        return errorReply(400, "unreadable phone number");
    }
    // Only a request that passed every other check takes a place in the replay cache.
    // Its age is also kept on the monotonic clock: a wall clock that stepped ahead and back
    // again must not have pruned a signature whose request is still within the window.
    const auto fresh = store_.rememberSignature(
        auth.sign, auth.expires, now,
        MonotonicTime{monotonicClockId(),
                      static_cast<std::int64_t>(std::floor(clock_.monotonic()))});
    if (!fresh) {
        logf("replay cache unavailable: %s", fresh.error().c_str());
        return storageUnavailable();
    }
    if (!fresh.value()) {
        logf("signed request refused for %s: %s", maskPhone(*phone).c_str(),
             toString(AuthFailure::Replayed));
        return errorReply(401, toString(AuthFailure::Replayed));
    }
    if (target->kind == ActivationKind::CodeRequest) {
        return codeRequest(*phone, key, clientAddress, now);
    }
    return activate(*phone, key, *target, clientAddress, now);
}

// Gives the plain secret of a stored one; without a box, values are used as they stand. A failure
// is logged here, so callers only have to answer. `phone` must be the text the secret was sealed
// with.
Result<std::string> ServerCore::openSecret(const std::string& phone,
                                           const std::string& stored) const {
    if (!box_) {
        return stored;
    }
    auto opened = box_->open(phone, stored);
    if (!opened) {
        logf("the binding of %s cannot be read: %s", maskPhone(phone).c_str(),
             opened.error().c_str());
    }
    return opened;
}

std::optional<std::string> ServerCore::sealCode(const std::string& key,
                                                const std::string& code) const {
    return box_ ? box_->sealCode(key, code) : std::optional<std::string>(code);
}

std::optional<std::string> ServerCore::openCode(const std::string& key,
                                                const std::string& stored) const {
    if (!box_) {
        return stored;
    }
    auto opened = box_->openCode(key, stored);
    if (!opened) {
        logf("the pending code of %s cannot be read: %s", maskPhone(key).c_str(),
             opened.error().c_str());
        return std::nullopt;
    }
    return std::move(opened.value());
}

// Limits and locks hang on this key, so a number written with and without the default country code
// counts as one phone.
std::string ServerCore::phoneKey(std::string_view phone) const {
    return canonicalPhone(phone, config_.defaultCountryCode);
}

ServerEvent ServerCore::event(EventKind kind, const std::string& phone, const std::string& key,
                              std::int64_t now) {
    ServerEvent e;
    e.time = now;
    e.kind = kind;
    e.phone = phone;
    e.key = key;
    return e;
}

Reply ServerCore::codeRequest(const std::string& phone, const std::string& key,
                              std::string_view clientAddress, std::int64_t now) {
    const std::string masked = maskPhone(phone);
    const auto code = random_ ? generateVerificationCode(config_.codeFormat, random_)
                              : generateVerificationCode(config_.codeFormat);
    const auto sealed = code ? sealCode(key, *code) : std::nullopt;
    if (!sealed) {
        logLine("code request failed: the random source gave nothing");
        return errorReply(500, "no random source");
    }
    const auto holdEnd = rebindHoldEnd(phone, key, now);
    if (!holdEnd) {
        logf("code request for %s failed: %s", masked.c_str(), holdEnd.error().c_str());
        return storageUnavailable();
    }
    SendVerdict verdict = SendVerdict::Send;
    std::int64_t retryAfter = 0;
    const std::string client = clientAddress.empty() ? "unknown" : std::string(clientAddress);
    const Status stored = store_.updatePhone(key, client, utcDay(now), [&](PhoneTxn& txn) {
        verdict = decideSend(txn.phone, txn.client, now, limits_);
        if (verdict != SendVerdict::Send) {
            retryAfter = sendRetryAfter(verdict, txn.phone, now, limits_);
            return false;
        }
        recordSend(txn, *sealed, now, limits_);
        // A held code outlives the hold: it binds once the hold ends.
        txn.phone.codeExpires = std::max(txn.phone.codeExpires, holdEnd.value() + limits_.codeTtl);
        txn.phone.lastSeen = now;
        txn.events.push_back(event(EventKind::CodeSent, phone, key, now));
        txn.events.back().client = client;
        return true;
    });
    if (!stored) {
        logf("code request for %s failed: %s", masked.c_str(), stored.error().c_str());
        return storageUnavailable();
    }
    if (verdict != SendVerdict::Send) {
        logf("code request for %s refused: %s", masked.c_str(), toString(verdict));
        // The client can tell its user how long to wait.
        Reply refused = errorReply(statusOf(verdict), toString(verdict));
        refused.retryAfterS = retryAfter;
        return refused;
    }
    if (config_.rebindHoldS > 0) {
        // For a phone not bound the same write, of a hold that is already over (it holds
        // nothing), so that the path is the same.
        const std::int64_t until = std::max(holdEnd.value(), now);
        if (const Status held = store_.holdRebind(key, until, now); !held) {
            logf("code request for %s failed: %s", masked.c_str(), held.error().c_str());
            return storageUnavailable();
        }
        if (holdEnd.value() > 0) {
            logf("re-binding of %s held for %lld s", masked.c_str(),
                 static_cast<long long>(holdEnd.value() - now));
        }
    }
    // Rows of phones idle for two days hold nothing a limit still needs.
    if (const Status pruned = store_.prunePhones(now - kIdlePhoneS, now); !pruned) {
        logf("pruning idle phones failed: %s", pruned.error().c_str());
    }
    const SmsMessage message{phone, *code, smsText(*code, config_.codeTtlS), now};
    if (const Status sent = gateway_.send(message); !sent) {
        logf("code for %s not delivered (%s): %s", masked.c_str(), gateway_.name(),
             sent.error().c_str());
        return errorReply(502, "the code could not be delivered");
    }
    metrics_.smsSent();
    logf("code sent to %s via %s", masked.c_str(), gateway_.name());
    return okReply(202);
}

Reply ServerCore::activate(const std::string& phone, const std::string& key,
                           const ActivationTarget& target, std::string_view clientAddress,
                           std::int64_t now) {
    const std::string client = clientAddress.empty() ? "unknown" : std::string(clientAddress);
    enum class Outcome { Bound, Locked, NoCode, Held, WrongCode, NoRandom };
    Outcome outcome = Outcome::WrongCode;
    bool rebound = false;
    bool lockedNow = false;
    std::int64_t lockedFor = 0;
    std::int64_t heldFor = 0;
    if (config_.rebindHoldS > 0) {
        const auto held = store_.rebindHold(key);
        if (!held) {
            logf("activation of %s failed: %s", maskPhone(phone).c_str(), held.error().c_str());
            return storageUnavailable();
        }
        heldFor = std::max<std::int64_t>(held.value() - now, 0);
    }
    const std::int64_t step = currentStep();
    const Status stored = store_.updatePhone(key, "", 0, [&](PhoneTxn& txn) {
        PhoneRecord& record = txn.phone;
        if (isLocked(record, now)) {
            outcome = Outcome::Locked;
            lockedFor = record.lockedUntil - now;
            return false;
        }
        // A code that does not open (sealed under another key) is as good as none.
        const auto pending = record.code.empty() || now >= record.codeExpires
                                 ? std::nullopt
                                 : openCode(key, record.code);
        if (!pending) {
            // Nothing to guess at: no row is made and nothing is counted.
            outcome = Outcome::NoCode;
            return false;
        }
        if (heldFor > 0) {
            // Whatever the code: nothing is checked or counted while the old binding is held.
            outcome = Outcome::Held;
            return false;
        }
        // The client sends the code of the step before its current one; one step of clock
        // difference either way is allowed: steps now-2 to now.
        const std::optional<std::int64_t> matched =
            matchCode(makeTokenSeed(phone, *pending), target.code, step - 2, step, std::nullopt)
                .step;
        record.lastSeen = now;
        if (matched) {
            std::string secret = *pending;
            if (box_) {
                auto sealed = box_->seal(phone, *pending);
                if (!sealed) {
                    outcome = Outcome::NoRandom;
                    return false;
                }
                secret = std::move(*sealed);
            }
            // The activation code's step counts as used, so the code cannot log in again; it is
            // kept as the binding's own step, the one a repeat of this activation may show.
            txn.bind = Binding{phone,        secret,         target.device, target.platform,
                               target.model, target.version, now,           matched};
            rebound = txn.keyBound && txn.keyBound();
            ServerEvent& bound = txn.events.emplace_back(
                event(rebound ? EventKind::Rebound : EventKind::Bound, phone, key, now));
            bound.client = client;
            bound.device = target.device;
            bound.platform = target.platform;
            bound.model = target.model;
            bound.version = target.version;
            record.code.clear();
            record.codeExpires = 0;
            clearFailures(record);
            outcome = Outcome::Bound;
            return true;
        }
        outcome = Outcome::WrongCode;
        lockedNow = registerFailure(record, now, lockout_);
        lockedFor = record.lockedUntil - now;
        txn.events.push_back(event(EventKind::ActivationRefused, phone, key, now));
        if (lockedNow) {
            txn.events.push_back(event(EventKind::Locked, phone, key, now));
        }
        for (ServerEvent& e : txn.events) {
            e.client = client;
        }
        return true;
    });
    const std::string masked = maskPhone(phone);
    if (!stored) {
        logf("activation of %s failed: %s", masked.c_str(), stored.error().c_str());
        return storageUnavailable();
    }
    switch (outcome) {
        case Outcome::Bound:
            logf("token %s %s (device %s, model %s, version %s)",
                 rebound ? "rebound to" : "bound to", masked.c_str(), target.device.c_str(),
                 target.model.c_str(), target.version.c_str());
            return okReply(200);
        case Outcome::Locked:
            logf("activation of %s refused: phone locked", masked.c_str());
            return lockedReply(lockedFor);
        case Outcome::NoCode:
            return repeatedActivation(phone, target, now, step);
        case Outcome::Held: {
            logf("activation of %s refused: re-binding held for %lld s", masked.c_str(),
                 static_cast<long long>(heldFor));
            Reply held = errorReply(429, "rebinding on hold");
            held.retryAfterS = heldFor;
            return held;
        }
        case Outcome::NoRandom:
            logf("activation of %s failed: no random source to seal the secret", masked.c_str());
            return errorReply(500, "no random source");
        case Outcome::WrongCode:
            break;
    }
    logf("activation of %s refused: wrong activation code", masked.c_str());
    if (lockedNow) {
        metrics_.lockout();
        logf("phone %s locked for %lld s", masked.c_str(), static_cast<long long>(lockedFor));
    }
    return errorReply(403, "wrong activation code");
}

Reply ServerCore::repeatedActivation(const std::string& phone, const ActivationTarget& target,
                                     std::int64_t now, std::int64_t step) {
    // No live code: nothing to guess at, and no binding's code is tried either (that answered a
    // stranger with a bound phone's current code). The one repeat still answered 200 is a second
    // copy of the activation that bound (a client's retry, a parallel duplicate) within
    // code_ttl_s of the binding: its code is that of the step the binding recorded, already used,
    // so the answer gives nobody a code to log in with. Bound or not, the same lookup, opening and
    // code are made (a decoy's for a phone not bound), so the answer's time tells nothing the
    // answer does not. Only a binding of this very text is one this activation made: another
    // spelling has another seed.
    const std::string masked = maskPhone(phone);
    const auto bound = store_.boundActivation(phone);
    if (!bound) {
        logf("activation of %s failed: %s", masked.c_str(), bound.error().c_str());
        return storageUnavailable();
    }
    const std::optional<BoundActivation>& binding = bound.value();
    const auto secret = binding ? openSecret(phone, binding->secret)
                                : openSecret(std::string(kDecoyPhone), decoySecret_);
    if (!secret) {
        return storageUnavailable();
    }
    const std::int64_t madeAt = binding && binding->step ? *binding->step : step;
    const bool sameCode =
        matchCode(makeTokenSeed(phone, secret.value()), target.code, madeAt, madeAt, std::nullopt)
            .step.has_value();
    if (binding && binding->step && now - binding->boundAt < config_.codeTtlS && sameCode) {
        logf("activation of %s repeated: already bound", masked.c_str());
        return okReply(200);
    }
    logf("activation of %s refused: no valid verification code", masked.c_str());
    return errorReply(403, "no valid verification code");
}

Result<std::int64_t> ServerCore::rebindHoldEnd(const std::string& phone, const std::string& key,
                                               std::int64_t now) {
    if (config_.rebindHoldS <= 0) {
        return std::int64_t{0};
    }
    // Bound or not, the same two lookups: a code request's time tells nothing of a binding.
    const auto bound = store_.verifyState(phone, key);
    if (!bound) {
        return Result<std::int64_t>::failure(bound.code(), bound.error());
    }
    const auto held = store_.rebindHold(key);
    if (!held) {
        return held;
    }
    if (!bound.value()) {
        return std::int64_t{0};
    }
    // A hold that still runs keeps its end: asking again does not move it.
    return held.value() > now ? held.value() : now + config_.rebindHoldS;
}

// The common answer when the store fails, counted in the metrics; callers log the cause first.
Reply ServerCore::storageUnavailable() {
    metrics_.databaseError();
    return errorReply(503, "storage unavailable");
}

Reply ServerCore::healthz() {
    // A read of a row no phone has: the cheapest question the database must answer.
    if (const auto state = store_.verifyState("", ""); !state) {
        logf("health check: %s", state.error().c_str());
        metrics_.databaseError();
        return errorReply(503, "storage unavailable");
    }
    // After a failed write, only a write that succeeds tells that writes work again: the check
    // makes one of its own (a replay-cache row with no signature, expired at once), so a service
    // that the balancer stopped sending requests to can still come back.
    Status writes = store_.writeHealth();
    if (!writes) {
        if (const auto probe = store_.rememberSignature("", 0, nowSeconds(), MonotonicTime{});
            probe) {
            writes = store_.writeHealth();
        }
    }
    if (!writes) {
        logf("health check: %s", writes.error().c_str());
        metrics_.databaseError();
        // The details are the log's: the answer says which of the two, no more.
        return jsonReply(503, {{"ok", false},
                               {"error", "storage unavailable"},
                               {"reason", writes.code() == Errc::NotFound
                                              ? "the database file was removed or replaced"
                                              : "the last write failed"}});
    }
    return clockReport(okReply(200));
}

Reply ServerCore::clockReport(Reply healthy) {
    const auto report = clockWatch_.check(store_, clock_, settings_.tokenEpoch);
    if (report.known) {
        metrics_.stepsAhead(report.ahead.bindings, report.newestAheadS);
    }
    if (!report.known || report.ahead.bindings == 0) {
        return healthy;
    }
    return jsonReply(healthy.status, {{"ok", true},
                                      {"clock",
                                       {{"bindings_ahead", report.ahead.bindings},
                                        {"step_ahead_s", report.newestAheadS},
                                        {"see", "zelserver clock-check"}}}});
}

void ServerCore::checkClock() {
    const auto report = clockWatch_.check(store_, clock_, settings_.tokenEpoch, true);
    if (report.known) {
        metrics_.stepsAhead(report.ahead.bindings, report.newestAheadS);
    }
}

Reply ServerCore::metrics() const {
    return Reply{200, "text/plain; version=0.0.4; charset=utf-8", metrics_.text()};
}

Reply ServerCore::verify(const std::vector<std::string_view>& authorization, std::string_view body,
                         std::string_view clientAddress) {
    return waitFor<Reply>(
        [&](auto done) { verifyAsync(authorization, body, clientAddress, std::move(done)); });
}

void ServerCore::verifyAsync(const std::vector<std::string_view>& authorization,
                             std::string_view body, std::string_view clientAddress,
                             std::function<void(Reply)> done) {
    // Only the service's own login servers may ask: to anyone else a bound phone, an unbound
    // one and a wrong code look alike, and nobody else's guesses can lock a phone.
    const std::string* keyId = verifyKeys_.keyIdOf(authorization);
    if (keyId == nullptr) {
        logLine("verification refused: no valid verify key");
        done(errorReply(401, "unauthorized"));
        return;
    }
    ServerEvent caller;
    caller.client = clientAddress.empty() ? "unknown" : std::string(clientAddress);
    caller.keyId = *keyId;
    const auto json = nlohmann::json::parse(body, nullptr, false);
    const auto textField = [&json](const char* name) {
        return json.contains(name) && json[name].is_string();
    };
    const bool byUser = json.is_object() && json.contains("user");
    if (json.is_discarded() || !json.is_object() || !textField("code") ||
        (byUser ? json.contains("phone") || !textField("user") : !textField("phone"))) {
        done(errorReply(400,
                        "expected {\"phone\": text, \"code\": text} or "
                        "{\"user\": text, \"code\": text}"));
        return;
    }
    std::string code = json["code"].get<std::string>();
    const std::int64_t now = nowSeconds();
    if (byUser) {
        std::string user = json["user"].get<std::string>();
        if (!isUserName(user) || !isSixDigits(code)) {
            done(errorReply(400, "expected a user name and a six-digit code"));
            return;
        }
        caller.user = user;
        store_.verifyUserStateAsync(
            user, [this, code = std::move(code), now, caller = std::move(caller),
                   done = std::move(done)](Result<std::optional<VerifyState>> state) mutable {
                verifyRead(code, now, "user not bound", caller, state, std::move(done));
            });
        return;
    }
    std::string phone = json["phone"].get<std::string>();
    // No control characters: PostgreSQL's client library would cut a text at a zero byte.
    const bool plainText = std::none_of(phone.begin(), phone.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    // A phone text with no digit has no key, and so no binding: refused as malformed, as in the
    // activation.
    std::string key;
    if (phone.empty() || phone.size() > 64 || !plainText || !isSixDigits(code) ||
        (key = phoneKey(phone)).empty()) {
        done(errorReply(400, "expected a phone number and a six-digit code"));
        return;
    }
    if (auto cached = store_.cachedBinding(key)) {
        verifyCached(phone, key, code, now, caller, *cached, std::move(done));
        return;
    }
    verifyByRead(phone, key, code, now, caller, std::move(done));
}

void ServerCore::verifyByRead(const std::string& phone, const std::string& key,
                              const std::string& code, std::int64_t now, const ServerEvent& caller,
                              std::function<void(Reply)> done) {
    store_.verifyStateAsync(
        phone, key,
        [this, code, now, caller,
         done = std::move(done)](Result<std::optional<VerifyState>> state) mutable {
            verifyRead(code, now, "phone not bound", caller, state, std::move(done));
        });
}

void ServerCore::verifyCached(const std::string& phone, const std::string& key,
                              const std::string& code, std::int64_t now, const ServerEvent& caller,
                              const CachedBinding& binding, std::function<void(Reply)> done) {
    // The code is checked as verifyRead checks it, but without the last step and the lockout,
    // which only the database holds: the store's one statement records the step (or counts the
    // failure) only while the binding is still this one, the key unlocked and the step new, and
    // says which of those held it back. Whatever it answers is what the read's path answers on
    // the same rows; "changed" sends the verification down that path, nothing written.
    const auto secret = openSecret(binding.phone, binding.secret);
    const std::int64_t step = currentStep();
    const StepMatch match = secret ? matchCode(makeTokenSeed(binding.phone, secret.value()), code,
                                               step - 1, step + 1, std::nullopt)
                                   : StepMatch{};
    // A code of two steps at once (one in a million) is left to the read, which knows the last.
    if (!secret || match.matches > 1) {
        verifyByRead(phone, key, code, now, caller, std::move(done));
        return;
    }
    ServerEvent event = caller;
    event.time = now;
    event.phone = binding.phone;
    event.key = key;
    event.kind = match.step ? EventKind::VerifyOk : EventKind::VerifyFailed;
    store_.verifyCachedAsync(
        phone, binding, match.step, now, lockout_, event,
        [this, phone, key, code, now, caller, masked = maskPhone(binding.phone),
         done = std::move(done)](Result<CachedVerify> outcome) mutable {
            using Outcome = CachedVerify::Outcome;
            if (!outcome) {
                logf("verification of %s failed: %s", masked.c_str(), outcome.error().c_str());
                done(storageUnavailable());
                return;
            }
            if (outcome->outcome == Outcome::Changed) {
                metrics_.cacheChanged();
                verifyByRead(phone, key, code, now, caller, std::move(done));
                return;
            }
            metrics_.cacheHit();
            switch (outcome->outcome) {
                case Outcome::Accepted:
                    done(okReply(200));
                    return;
                case Outcome::Replayed:
                    logf("verification of %s refused: code already used", masked.c_str());
                    done(errorReply(401, "code already used"));
                    return;
                case Outcome::Counted:
                case Outcome::Locked:
                case Outcome::Changed:
                    break;
            }
            done(failureAnswer(masked,
                               VerifyFailure{outcome->outcome == Outcome::Counted,
                                             outcome->lockedNow, outcome->lockedUntil},
                               now));
        });
}

void ServerCore::verifyRead(const std::string& code, std::int64_t now, const char* notBound,
                            const ServerEvent& caller,
                            const Result<std::optional<VerifyState>>& state,
                            std::function<void(Reply)> done) {
    if (!state) {
        logf("verification failed: %s", state.error().c_str());
        done(storageUnavailable());
        return;
    }
    if (!state.value()) {
        done(errorReply(404, notBound));
        return;
    }
    // The binding found (by the exact text, another spelling, or a user's account) decides the
    // seed; its key the lockout, whichever way the request named it.
    const VerifyState& s = *state.value();
    const std::string& phone = s.phone;
    const std::string& key = s.key;
    std::string masked = maskPhone(phone);
    if (s.lockedUntil > now) {
        done(lockedReply(s.lockedUntil - now));
        return;
    }
    const auto secret = openSecret(phone, s.secret);
    if (!secret) {
        done(storageUnavailable());
        return;
    }
    const std::int64_t step = currentStep();
    const StepMatch match =
        matchCode(makeTokenSeed(phone, secret.value()), code, step - 1, step + 1, s.lastStep);
    // The caller's fields on the binding's phone: the events of this verification.
    ServerEvent verified = caller;
    verified.time = now;
    verified.phone = phone;
    verified.key = key;
    if (match.step) {
        verified.kind = EventKind::VerifyOk;
        store_.acceptStepAsync(phone, key, *match.step, now, verified,
                               [this, phone, key, masked = std::move(masked), now,
                                done = std::move(done)](Result<bool> accepted) mutable {
                                   if (!accepted) {
                                       logf("verification of %s failed: %s", masked.c_str(),
                                            accepted.error().c_str());
                                       done(storageUnavailable());
                                       return;
                                   }
                                   if (accepted.value()) {
                                       done(okReply(200));
                                       return;
                                   }
                                   stepRefused(phone, key, masked, now, std::move(done));
                               });
        return;
    }
    if (match.reused) {
        // A code of the binding's own, already used (a retry, a parallel duplicate, or a step a
        // concurrent request took first): whoever sent it holds the token, so it counts nothing.
        logf("verification of %s refused: code already used", masked.c_str());
        done(errorReply(401, "code already used"));
        return;
    }
    verified.kind = EventKind::VerifyFailed;
    countFailedVerify(std::move(verified), masked, now, std::move(done));
}

void ServerCore::stepRefused(const std::string& phone, const std::string& key,
                             const std::string& masked, std::int64_t now,
                             std::function<void(Reply)> done) {
    // A step a concurrent request took first, or a lock that wrong codes sent in parallel brought
    // on since this request's read. Once locked, a right code must get the answer a wrong one
    // gets (423), or a burst of guesses would show which one was right.
    store_.verifyStateAsync(
        phone, key,
        [this, masked, now, done = std::move(done)](Result<std::optional<VerifyState>> state) {
            if (!state) {
                logf("verification of %s failed: %s", masked.c_str(), state.error().c_str());
                done(storageUnavailable());
                return;
            }
            if (state.value() && state.value()->lockedUntil > now) {
                logf("verification of %s refused: phone locked", masked.c_str());
                done(lockedReply(state.value()->lockedUntil - now));
                return;
            }
            logf("verification of %s refused: code already used", masked.c_str());
            done(errorReply(401, "code already used"));
        });
}

void ServerCore::countFailedVerify(ServerEvent failed, const std::string& masked, std::int64_t now,
                                   std::function<void(Reply)> done) {
    // The failure is counted before it is answered, in one statement that every process's
    // failures of this key wait their turn for: once lockout_failures of them are counted, the
    // rest (however many ran in parallel since their reads) are answered 423, as a right code
    // would be. The store writes the verify-failed event (and the locked one) with the count.
    const std::string key = failed.key;
    store_.countVerifyFailureAsync(
        key, now, lockout_, failed,
        [this, masked, now, done = std::move(done)](Result<VerifyFailure> failure) {
            if (!failure) {
                logf("verification of %s failed: %s", masked.c_str(), failure.error().c_str());
                done(storageUnavailable());
                return;
            }
            done(failureAnswer(masked, *failure, now));
        });
}

Reply ServerCore::failureAnswer(const std::string& masked, const VerifyFailure& failure,
                                std::int64_t now) {
    if (!failure.counted) {
        logf("verification of %s refused: phone locked", masked.c_str());
        return lockedReply(std::max<std::int64_t>(failure.lockedUntil - now, 1));
    }
    logf("verification of %s refused: wrong code", masked.c_str());
    if (failure.lockedNow) {
        metrics_.lockout();
        logf("phone %s locked for %lld s", masked.c_str(),
             static_cast<long long>(failure.lockedUntil - now));
    }
    return errorReply(401, "wrong code");
}

// An absent or different id is a normal answer with no results and status 200, not an error.
Reply ServerCore::lookup(std::string_view target) const {
    const auto id = queryValue(target, "id");
    nlohmann::json answer = {{"resultCount", 0}, {"results", nlohmann::json::array()}};
    if (id && *id == settings_.storeId) {
        nlohmann::json entry = {{"version", config_.storeVersion}, {"trackName", "zeltoken"}};
        // At most 18 digits, so the largest value, 999999999999999999, fits in 64 bits. Some
        // 19-digit numbers do not, and std::stoll would throw; longer or non-numeric ids are sent
        // as text.
        const bool numeric =
            !id->empty() && id->size() < 19 &&
            std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; });
        if (numeric) {
            entry["trackId"] = std::stoll(*id);
        } else {
            entry["trackId"] = *id;
        }
        answer = {{"resultCount", 1}, {"results", nlohmann::json::array({entry})}};
    }
    return Reply{200, "application/json; charset=utf-8", answer.dump()};
}

Reply ServerCore::help() const {
    // Empty means no page was loaded; loadHelpPage refuses an empty file, so the two cases cannot
    // be confused.
    if (helpPage_.empty()) {
        return Reply{404, "text/plain; charset=utf-8", "help page not installed\n"};
    }
    return Reply{200, "text/html; charset=utf-8", helpPage_};
}

// Reads the page once into memory, where help serves it without touching the disk. Neither method
// takes a lock, so load it before requests are answered. On failure helpPage_ keeps what it held.
bool ServerCore::loadHelpPage() {
    std::ifstream in(config_.helpPage, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty()) {
        logf("help page %s cannot be read", config_.helpPage.string().c_str());
        return false;
    }
    helpPage_ = text.str();
    return true;
}

}  // namespace zel::server
