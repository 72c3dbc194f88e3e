// The service operations of MavTools, except the network state (Network.cpp).
#include "service/MavTools.h"

#include <chrono>

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/ClockCheck.h"
#include "core/ProcessValues.h"
#include "core/TokenStore.h"
#include "platform/FailureCause.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "wire/PhonePath.h"
#include "wire/QuorvelAES.h"
#include "wire/ServerTime.h"
#include "wire/ServiceSettings.h"
#include "wire/Signing.h"
#include "wire/UpdateCheck.h"

namespace zel::MavTools {

namespace {

// Answer bodies reach the log only this long.
constexpr std::size_t kLoggedBodyBytes = 256;

// `body` cut to the bound at a UTF-8 character boundary, "…" marking the cut.
std::string forLog(std::string_view body) {
    if (body.size() <= kLoggedBodyBytes) {
        return std::string(body);
    }
    std::size_t cut = kLoggedBodyBytes;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(body.substr(0, cut)) + "…";
}

double now() {
    return platform().clock != nullptr ? platform().clock->now() : 0.0;
}

Result<HttpReply> send(HttpRequest request) {
    if (platform().http == nullptr) {
        return Result<HttpReply>::failure(Errc::Connect, "could not connect");
    }
    // The service and the store are checked against the same authorities.
    request.caFile = serviceSettings().caFile;
    return platform().http->send(request);
}

// How a person wrote the host: host[:port] for plain HTTP, with its scheme for HTTPS.
std::string hostAsWritten(const std::string& scheme, const std::string& host) {
    return scheme == "http" ? host : scheme + "://" + host;
}

// What the log says of a request: status 0 and no body when no answer came.
int statusOf(const Result<HttpReply>& reply) {
    return reply ? reply->status : 0;
}
std::string bodyOf(const Result<HttpReply>& reply) {
    return reply ? forLog(reply->body) : std::string();
}

std::chrono::milliseconds requestTimeout() {
    return std::chrono::milliseconds(serviceSettings().httpTimeoutMs);
}

// Why no answer came, for the log.
std::string whyNoAnswer(const Result<HttpReply>& failed) {
    if (failed.code() == Errc::NoModule) {
        return "no HTTP client: " + failed.error();
    }
    return failed.error();
}

std::string serviceHostAsWritten() {
    return hostAsWritten(serviceSettings().serviceScheme, serviceSettings().serviceHost);
}

// Why no answer came, for the face that can say it.
void noteNoAnswer(const char* who, const std::string& host, const Result<HttpReply>& failed) {
    if (failed.code() == Errc::NoModule) {
        noteFailureCause(std::string("nothing was sent to ") + who + ": " + failed.error());
        return;
    }
    if (failed.code() == Errc::MalformedUrl) {
        noteFailureCause(std::string("nothing was sent to ") + who +
                         ": the request is not a valid URL");
        return;
    }
    if (failed.code() == Errc::BadSetting) {
        noteFailureCause(std::string("nothing was sent to ") + who + ": " + failed.error());
        return;
    }
    if (failed.code() == Errc::Tls) {
        // The request went no further than the handshake.
        noteFailureCause(std::string("no secure connection to ") + who + " at " + host + ": " +
                         failed.error());
        return;
    }
    noteFailureCause(std::string("no answer from ") + who + " at " + host + ": " + failed.error());
}

// "wait N s" when the answer said how long (its Retry-After), else "wait".
std::string waitText(const HttpReply& response) {
    if (const auto seconds = retryAfterSeconds(response.retryAfter)) {
        return "wait " + std::to_string(*seconds) + " s";
    }
    return "wait";
}

// A signed request the service answered with a status other than the one of success.
void noteRefused(const char* what, const HttpReply& response) {
    const int status = response.status;
    std::string cause =
        std::string("the service refused the ") + what + " with status " + std::to_string(status);
    if (status == 429) {
        if (retryAfterSeconds(response.retryAfter)) {
            cause += ": " + waitText(response) + " before asking for another code";
        } else {
            cause +=
                ": a code was sent too recently or today's limit is reached; wait before "
                "asking for another";
            // One settings file may serve the token and the service: then the interval is known.
            if (const std::int64_t interval = serviceSettings().getInt("resend_interval_s", -1);
                interval >= 0) {
                cause += " (resend_interval_s is " + std::to_string(interval) + " s)";
            }
        }
    } else if (status == 423) {
        cause += ": the phone number is locked after failed attempts; " + waitText(response) +
                 " before trying again";
    } else if (status == 401) {
        cause +=
            ": the signature was not accepted (check the clock with `zeltoken calibrate`, "
            "and the shared settings)";
    }
    noteFailureCause(std::move(cause));
}

// A signed PUT: "TimeStamp" then "sign", no other header of ours, no body.
Result<HttpReply> sendSigned(const std::string& url, std::int64_t offset) {
    const RequestSignature signature =
        signRequest(url, now(), offset, serviceSettings().signingPrefix);
    HttpRequest request;
    request.method = "PUT";
    request.url = url;
    request.headers = {{"TimeStamp", signature.timestamp}, {"sign", signature.sign}};
    request.timeout = requestTimeout();
    Result<HttpReply> reply = send(std::move(request));
    if (!reply) {
        // The status logged next is 0 for every such case; this line says which it was.
        logf("request failed: %s", whyNoAnswer(reply).c_str());
        noteNoAnswer("the service", serviceHostAsWritten(), reply);
    }
    return reply;
}

}  // namespace

std::string ComputeTOTP(const std::string& seed, Word offset) {
    const Platform& p = platform();
    return tokenCodeAt(seed, offset, p.clock->now(), p.settings->tokenEpoch);
}

std::string serviceUrl(const std::string& path) {
    return serviceSettings().serviceOrigin() + path;
}

bool CallZelServer(const std::string& url) {
    const Word offset = TokenStore::current().clockOffset();
    const Result<HttpReply> reply = sendSigned(url, static_cast<std::int64_t>(offset));
    logf("statusCode=%d&Values=%s", statusOf(reply), bodyOf(reply).c_str());
    const bool accepted = reply && reply->status >= 200 && reply->status < 300;
    if (!accepted && reply) {
        noteRefused("activation", *reply);
    }
    return accepted;
}

std::optional<std::string> ComputePhoneNumberAes(const std::string& phone) {
    std::optional<std::string> text =
        QuorvelAES::encryptBase64String(phone, serviceSettings().phoneCipherKey, true);
    if (!text) {
        return std::nullopt;
    }
    return phonePathForm(std::move(*text));
}

bool sendPhoneCode(const std::string& phone) {
    const std::optional<std::string> encrypted = ComputePhoneNumberAes(phone);
    if (!encrypted) {
        // Without the encrypted number there is nothing the service could read.
        logLine("no verification code request: the phone number could not be encrypted");
        return false;
    }
    const std::string url = serviceUrl("/v2/Activation/" + *encrypted);
    const std::int32_t offset = process::clockOffset();
    logf("timec=%d", offset);
    const Result<HttpReply> reply = sendSigned(url, offset);
    logf("%d", statusOf(reply));
    if (reply && reply->status != 202) {
        noteRefused("code request", *reply);
    }
    return reply && reply->status == 202;
}

namespace {

// Sends GET "/UtcNow/" and reads the answer; std::nullopt, with the reason logged, when no
// answer came or the body is not the pattern. A failure's log line is "<what> failed: <reason>;
// <consequence>".
std::optional<std::int64_t> requestServerTime(const char* what, const char* consequence) {
    HttpRequest request;
    request.url = serviceUrl("/UtcNow/");
    request.timeout = requestTimeout();
    const Result<HttpReply> reply = send(std::move(request));
    logf("%d", statusOf(reply));
    logf("%s", bodyOf(reply).c_str());
    if (!reply) {
        logf("%s failed: %s; %s", what, whyNoAnswer(reply).c_str(), consequence);
        noteNoAnswer("the service", serviceHostAsWritten(), reply);
        return std::nullopt;
    }
    std::optional<std::int64_t> server = parseUtcTimestamp(reply->body);
    if (!server) {
        logf("%s failed: the time answer is not \"yyyy-MM-dd HH:mm:ss\"; %s", what, consequence);
        noteFailureCause("the service's time answer (status " + std::to_string(reply->status) +
                         ") is not a time \"yyyy-MM-dd HH:mm:ss\"");
    }
    return server;
}

// The measurement against the corrected time of `offset`, kept for the clock notice.
std::optional<ClockCheck> measure(std::int64_t server, double phone, Word offset, bool calibrated) {
    const std::optional<std::int64_t> difference = clockDifference(server, phone, offset);
    if (!difference) {
        return std::nullopt;
    }
    ClockCheck check{*difference, truncatedSeconds(phone), calibrated};
    if (platform().preferences != nullptr) {
        (void)writeClockCheck(*platform().preferences, check);
    }
    return check;
}

}  // namespace

bool getServerTime() {
    return calibrateClock();
}

bool calibrateClock() {
    const std::optional<std::int64_t> server =
        requestServerTime("calibration", "clock offsets unchanged");
    if (!server) {
        return false;
    }
    const double phone = now();
    logf("servertime:%s\nlocalTime:%s", formatUtcTimestamp(*server).c_str(),
         formatUtcTimestamp(truncatedSeconds(phone)).c_str());
    TokenStore store = TokenStore::current();
    const Word before = store.clockOffset();
    const std::optional<std::int64_t> offset = clockOffsetFrom(*server, phone);
    if (!offset) {
        logLine(
            "calibration failed: the clocks differ by more than a signed 32-bit offset; "
            "clock offsets unchanged");
        (void)measure(*server, phone, before, false);
        return false;
    }
    logf("%ld", static_cast<long>(*offset));
    if (!store.setClockOffset(static_cast<Word>(*offset))) {
        // Both copies or neither: a success here would leave the shown codes on the old offset.
        logLine("calibration failed: the clock offset was not saved; clock offsets unchanged");
        (void)measure(*server, phone, before, false);
        return false;
    }
    process::setClockOffset(static_cast<std::int32_t>(*offset));
    // What the clock was off by before this calibration corrected it.
    (void)measure(*server, phone, before, true);
    return true;
}

std::optional<ClockCheck> checkServerTime() {
    const std::optional<std::int64_t> server = requestServerTime("clock check", "nothing measured");
    if (!server) {
        return std::nullopt;
    }
    const std::optional<ClockCheck> check =
        measure(*server, now(), TokenStore::current().clockOffset(), false);
    if (check) {
        logf("clock check: the service's time minus the corrected time is %lld s",
             static_cast<long long>(check->difference));
    }
    return check;
}

std::int32_t getTimec() {
    return process::clockOffset();
}

std::optional<StoreListing> lookupUpdate() {
    const std::string local = localVersion();
    logf("当前程序版本:%s", local.c_str());
    const Settings& settings = serviceSettings();
    HttpRequest request;
    request.url = settings.storeOrigin() + "/lookup?id=" + settings.storeId;
    request.timeout = std::chrono::milliseconds(settings.storeLookupTimeoutMs);
    const Result<HttpReply> reply = send(std::move(request));
    if (!reply) {
        noteNoAnswer("the store", hostAsWritten(settings.storeScheme, settings.storeHost), reply);
        return std::nullopt;  // the status does not count; a body has to have come
    }
    std::optional<StoreListing> listing = storeListingFromLookup(reply->body);
    if (!listing) {
        // "Not listed" is an answer too; only a body that is no lookup answer at all is not.
        const nlohmann::json answer = nlohmann::json::parse(reply->body, nullptr, false);
        if (!answer.is_object() || !answer.contains("resultCount")) {
            noteFailureCause("the store's answer (status " + std::to_string(reply->status) +
                             ") is not a lookup answer");
        }
        return std::nullopt;
    }
    logf("服务器版本:%s", forLog(listing->version).c_str());
    if (!isOtherVersion(local, listing->version)) {
        return std::nullopt;
    }
    return listing;
}

}  // namespace zel::MavTools
