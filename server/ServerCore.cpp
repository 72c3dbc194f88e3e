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
    limits_ = SendLimits{config_.codeTtlS, config_.resendIntervalS, config_.dailyCapPhone,
                         config_.dailyCapClient};
    lockout_ = LockoutPolicy{config_.lockoutFailures, config_.lockoutBaseS, config_.lockoutMaxS};
    if (!preparePhoneText()) {
        logLine("the Unicode normalisation data cannot be loaded: phone keys will be empty");
    }
}

std::int64_t ServerCore::nowSeconds() const {
    return truncatedSeconds(clock_.now());
}

std::int64_t ServerCore::currentStep() const {
    return stepCount<std::int64_t>(clock_.now(), 0, settings_.tokenEpoch);
}

Reply ServerCore::utcNow() const {
    // The text changes once a second and this is the busiest request: each thread keeps the
    // text of the last second it formatted.
    thread_local std::int64_t second = std::numeric_limits<std::int64_t>::min();
    thread_local std::string text;
    const std::int64_t now = nowSeconds();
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
    if (!code) {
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
        recordSend(txn, *code, now, limits_);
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
    if (holdEnd.value() > 0) {
        if (const Status held = store_.holdRebind(key, holdEnd.value(), now); !held) {
            logf("code request for %s failed: %s", masked.c_str(), held.error().c_str());
            return storageUnavailable();
        }
        logf("re-binding of %s held for %lld s", masked.c_str(),
             static_cast<long long>(holdEnd.value() - now));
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
        if (record.code.empty() || now >= record.codeExpires) {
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
            matchCode(makeTokenSeed(phone, record.code), target.code, step - 2, step, std::nullopt)
                .step;
        record.lastSeen = now;
        if (matched) {
            std::string secret = record.code;
            if (box_) {
                auto sealed = box_->seal(phone, record.code);
                if (!sealed) {
                    outcome = Outcome::NoRandom;
                    return false;
                }
                secret = std::move(*sealed);
            }
            // The activation code's step counts as used, so the code cannot log in again.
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
            return repeatedActivation(phone, key, target, step);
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

Reply ServerCore::repeatedActivation(const std::string& phone, const std::string& key,
                                     const ActivationTarget& target, std::int64_t step) {
    // A second copy of an activation that bound (a client's retry, a parallel duplicate) finds
    // the code consumed: when its code is that of the binding it made, it gets the same answer.
    const std::string masked = maskPhone(phone);
    const auto state = store_.verifyState(phone, key);
    if (!state) {
        logf("activation of %s failed: %s", masked.c_str(), state.error().c_str());
        return storageUnavailable();
    }
    // Only a binding of this very text is one this activation made: one of another spelling
    // (found by the key) has another seed, and its secret is sealed for its own text.
    const bool bound = state.value() && state.value()->phone == phone;
    std::string secret;
    if (bound) {
        auto opened = openSecret(phone, state.value()->secret);
        if (!opened) {
            return storageUnavailable();
        }
        secret = std::move(opened.value());
    }
    if (bound &&
        matchCode(makeTokenSeed(phone, secret), target.code, step - 2, step, std::nullopt).step) {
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
    const auto bound = store_.verifyState(phone, key);
    if (!bound) {
        return Result<std::int64_t>::failure(bound.code(), bound.error());
    }
    if (!bound.value()) {
        return std::int64_t{0};
    }
    // A hold that still runs keeps its end: asking again does not move it.
    const auto held = store_.rebindHold(key);
    if (!held) {
        return held;
    }
    return held.value() > now ? held.value() : now + config_.rebindHoldS;
}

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
    store_.verifyStateAsync(
        phone, key,
        [this, code = std::move(code), now, caller = std::move(caller),
         done = std::move(done)](Result<std::optional<VerifyState>> state) mutable {
            verifyRead(code, now, "phone not bound", caller, state, std::move(done));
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
        store_.acceptStepAsync(
            phone, key, *match.step, now, verified,
            [this, masked = std::move(masked), done = std::move(done)](Result<bool> accepted) {
                if (!accepted) {
                    logf("verification of %s failed: %s", masked.c_str(), accepted.error().c_str());
                    done(storageUnavailable());
                    return;
                }
                if (accepted.value()) {
                    done(okReply(200));
                    return;
                }
                // A step a concurrent request took first, or a lock that came in between.
                logf("verification of %s refused: code already used", masked.c_str());
                done(errorReply(401, "code already used"));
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

void ServerCore::countFailedVerify(ServerEvent failed, const std::string& masked, std::int64_t now,
                                   std::function<void(Reply)> done) {
    struct Outcome {
        bool lockedNow = false;
        std::int64_t lockedFor = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::string key = failed.key;
    store_.updatePhoneAsync(
        key, "", 0,
        [this, outcome, now, failed = std::move(failed)](PhoneTxn& txn) {
            outcome->lockedNow = registerFailure(txn.phone, now, lockout_);
            outcome->lockedFor = txn.phone.lockedUntil - now;
            txn.phone.lastSeen = now;
            txn.events.push_back(failed);
            if (outcome->lockedNow) {
                txn.events.push_back(failed);
                txn.events.back().kind = EventKind::Locked;
            }
            return true;
        },
        [this, outcome, masked, done = std::move(done)](const Status& counted) {
            if (!counted) {
                logf("verification of %s failed: %s", masked.c_str(), counted.error().c_str());
                done(storageUnavailable());
                return;
            }
            logf("verification of %s refused: wrong code", masked.c_str());
            if (outcome->lockedNow) {
                metrics_.lockout();
                logf("phone %s locked for %lld s", masked.c_str(),
                     static_cast<long long>(outcome->lockedFor));
            }
            done(errorReply(401, "wrong code"));
        });
}

Reply ServerCore::lookup(std::string_view target) const {
    const auto id = queryValue(target, "id");
    nlohmann::json answer = {{"resultCount", 0}, {"results", nlohmann::json::array()}};
    if (id && *id == settings_.storeId) {
        nlohmann::json entry = {{"version", config_.storeVersion}, {"trackName", "zeltoken"}};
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
    if (helpPage_.empty()) {
        return Reply{404, "text/plain; charset=utf-8", "help page not installed\n"};
    }
    return Reply{200, "text/html; charset=utf-8", helpPage_};
}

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
