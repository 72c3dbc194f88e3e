// The service operations of MavTools, except the network state (Network.cpp).
#include "service/MavTools.h"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/ClockCheck.h"
#include "core/ProcessValues.h"
#include "core/TokenStore.h"
#include "platform/FailureCause.h"
#include "platform/Locale.h"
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

// The service's window for a signed request's time when the settings do not name it (the
// reference service's default).
constexpr std::int64_t kSignatureWindowS = 300;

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

// Who a request went to, as the causes name it.
constexpr const char* kTheService = "服务";
constexpr const char* kTheStore = "应用商店";

// Why no answer came, for the face that can say it, in the process's language (the detail of
// the HTTP client stays as it gave it).
void noteNoAnswer(const char* who, const std::string& host, const Result<HttpReply>& failed) {
    const std::string name = i18n::tr(who);
    if (failed.code() == Errc::NoModule) {
        noteFailureCause(i18n::format("没有向%1发送任何请求：%2", {name, failed.error()}));
        return;
    }
    if (failed.code() == Errc::MalformedUrl) {
        noteFailureCause(i18n::format("没有向%1发送任何请求：请求不是有效的 URL", {name}));
        return;
    }
    if (failed.code() == Errc::BadSetting) {
        noteFailureCause(i18n::format("没有向%1发送任何请求：%2", {name, failed.error()}));
        return;
    }
    if (failed.code() == Errc::Tls) {
        // The request went no further than the handshake.
        noteFailureCause(
            i18n::format("没有与%1（%2）建立安全连接：%3", {name, host, failed.error()}));
        return;
    }
    noteFailureCause(i18n::format("%1（%2）没有应答：%3", {name, host, failed.error()}));
}

// What the token knows of its clock beside a refused signature: `zeltoken calibrate` is the
// advice only when the last measured difference lies outside the service's window, or none was
// measured; otherwise the clock is not the cause, and the shared settings may be.
std::string clockAdvice() {
    const std::int64_t window = serviceSettings().getInt("signature_window_s", kSignatureWindowS);
    std::optional<ClockCheck> check;
    if (platform().preferences != nullptr) {
        check = readClockCheck(*platform().preferences);
    }
    if (!check) {
        return i18n::tr("；本机时钟从未与服务对比过：请运行 `zeltoken calibrate`");
    }
    const std::int64_t off = check->calibrated ? 0 : check->difference;
    const std::uint64_t distance =
        off < 0 ? -static_cast<std::uint64_t>(off) : static_cast<std::uint64_t>(off);
    if (distance > static_cast<std::uint64_t>(window)) {
        // One literal, as the catalogue holds it.
        // clang-format off
        return i18n::format("；上次测量时本机时钟与服务相差 %1 秒，超出服务的 %2 秒窗口：请运行 `zeltoken calibrate`",
                            {std::to_string(distance), std::to_string(window)});
        // clang-format on
    }
    return i18n::format(
        "；上次测量时本机时钟在服务的 %1 秒窗口之内，请检查 signing_prefix 是否与服务的一致",
        {std::to_string(window)});
}

// A signed request the service answered with a status other than the one of success.
void noteRefused(const char* what, const HttpReply& response) {
    const int status = response.status;
    std::string cause =
        i18n::format("服务以状态 %2 拒绝了%1", {i18n::tr(what), std::to_string(status)});
    const std::optional<std::int64_t> wait = retryAfterSeconds(response.retryAfter);
    if (status == 429) {
        if (wait) {
            cause += i18n::format("：请等待 %1 秒后再请求验证码", {std::to_string(*wait)});
        } else {
            cause += i18n::tr("：刚发送过验证码，或已达今日上限；请稍后再请求");
            // One settings file may serve the token and the service: then the interval is known.
            if (const std::int64_t interval = serviceSettings().getInt("resend_interval_s", -1);
                interval >= 0) {
                cause += i18n::format("（resend_interval_s 为 %1 秒）", {std::to_string(interval)});
            }
        }
    } else if (status == 423) {
        cause += wait ? i18n::format("：多次失败后该手机号码已被锁定；请等待 %1 秒后再试",
                                     {std::to_string(*wait)})
                      : i18n::tr("：多次失败后该手机号码已被锁定；请稍后再试");
    } else if (status == 401) {
        cause += i18n::tr("：签名或其时间被拒绝");
        cause += clockAdvice();
    }
    noteFailureCause(std::move(cause));
}

// The instant a signed request is stamped at: now, unless now's stamp is the one the last signed
// request used (in this process, or another on the token home), which the service would refuse
// as a replay of it: then the start of the next second.
double signingInstant(std::int64_t offset) {
    double at = now();
    auto choose = [&](const std::optional<std::string>& last) {
        std::string stamp = signingTimestamp(at, offset);
        // A few rounds at most: the wait ends at the next whole second, or just short of it.
        for (int round = 0; last && stamp == *last && round < 3; ++round) {
            if (round == 0) {
                logLine(
                    "signed request: waiting for the next second, as the last request was "
                    "signed with this one");
            }
            const double wait = std::floor(at) + 1.0 - at;
            if (platform().clock != nullptr) {
                platform().clock->sleepFor(wait > 0.0 ? wait + 0.001 : 0.001);
            }
            at = now();
            stamp = signingTimestamp(at, offset);
        }
        return stamp;
    };
    SigningLedger& processLedger = process::signingLedger();
    SigningLedger& ledger =
        platform().signingLedger != nullptr ? *platform().signingLedger : processLedger;
    if (Status recorded = ledger.record(choose); !recorded) {
        // A home that cannot keep the stamp still keeps this process from repeating one.
        logf("signed request: %s; only this process's last stamp is checked",
             recorded.error().c_str());
        at = now();
        if (Status kept = processLedger.record(choose); !kept) {
            logLine(kept.error());
        }
    }
    return at;
}

// A signed PUT: "TimeStamp" then "sign", no other header of ours, no body.
Result<HttpReply> sendSigned(const std::string& url, std::int64_t offset) {
    const RequestSignature signature =
        signRequest(url, signingInstant(offset), offset, serviceSettings().signingPrefix);
    HttpRequest request;
    request.method = "PUT";
    request.url = url;
    request.headers = {{"TimeStamp", signature.timestamp}, {"sign", signature.sign}};
    request.timeout = requestTimeout();
    Result<HttpReply> reply = send(std::move(request));
    if (!reply) {
        // The status logged next is 0 for every such case; this line says which it was.
        logf("request failed: %s", whyNoAnswer(reply).c_str());
        noteNoAnswer(kTheService, serviceHostAsWritten(), reply);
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
        noteRefused("激活", *reply);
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
        noteRefused("验证码请求", *reply);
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
        noteNoAnswer(kTheService, serviceHostAsWritten(), reply);
        return std::nullopt;
    }
    std::optional<std::int64_t> server = parseUtcTimestamp(reply->body);
    if (!server) {
        logf("%s failed: the time answer is not \"yyyy-MM-dd HH:mm:ss\"; %s", what, consequence);
        noteFailureCause(
            i18n::format("服务的时间应答（状态 %1）不是“yyyy-MM-dd HH:mm:ss”格式的时间",
                         {std::to_string(reply->status)}));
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
        noteNoAnswer(kTheStore, hostAsWritten(settings.storeScheme, settings.storeHost), reply);
        return std::nullopt;  // the status does not count; a body has to have come
    }
    std::optional<StoreListing> listing = storeListingFromLookup(reply->body);
    if (!listing) {
        // "Not listed" is an answer too; only a body that is no lookup answer at all is not.
        const nlohmann::json answer = nlohmann::json::parse(reply->body, nullptr, false);
        if (!answer.is_object() || !answer.contains("resultCount")) {
            noteFailureCause(i18n::format("应用商店的应答（状态 %1）不是查询应答",
                                          {std::to_string(reply->status)}));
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
