/*
 * Checks a signed request against the clock the caller passes in and keeps no state of its own.
 * The tests run in a fixed order and the first failure returns, so later steps can rely on earlier
 * ones: one value per header, a known scheme, printable bytes, then a canonical timestamp inside
 * the window. Only a request that passes them has its URL rebuilt and signed again for comparison.
 * Success hands back the signature and its expiry for the replay cache.
 */
#include "server/RequestAuth.h"

#include <charconv>
#include <limits>

#include "platform/Crypto.h"
#include "server/RequestTarget.h"
#include "wire/Signing.h"

namespace zel::server {

const char* toString(AuthFailure failure) {
    switch (failure) {
        case AuthFailure::None:
            return "none";
        case AuthFailure::NotAscii:
            return "request holds bytes outside printable ASCII";
        case AuthFailure::MissingHeaders:
            return "missing or repeated headers";
        case AuthFailure::BadTimestamp:
            return "malformed timestamp";
        case AuthFailure::StaleTimestamp:
            return "timestamp outside the window";
        case AuthFailure::BadSignature:
            return "bad signature";
        case AuthFailure::Replayed:
            return "replayed request";
        case AuthFailure::UnknownScheme:
            return "forwarded scheme is neither http nor https";
    }
    return "unknown";
}

AuthResult checkSignature(const SignedInput& input, std::string_view signingPrefix,
                          std::int64_t now, std::int64_t windowSeconds) {
    AuthResult result;
    if (input.hosts.size() != 1 || input.timestamps.size() != 1 || input.signs.size() != 1 ||
        input.hosts.front().empty()) {
        result.failure = AuthFailure::MissingHeaders;
        return result;
    }
    if (input.scheme != "http" && input.scheme != "https") {
        result.failure = AuthFailure::UnknownScheme;
        return result;
    }
    const std::string_view host = input.hosts.front();
    if (!isPrintableAscii(input.target) || !isPrintableAscii(host)) {
        result.failure = AuthFailure::NotAscii;
        return result;
    }
    const std::string_view text = input.timestamps.front();
    std::uint64_t stamp = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), stamp);
    // "%llu" never writes a sign or a leading zero, so only that form is the client's.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() ||
        (text.size() > 1 && text.front() == '0')) {
        result.failure = AuthFailure::BadTimestamp;
        return result;
    }
    // Compared in unsigned arithmetic, so a timestamp near 2^64 cannot wrap into the window.
    const auto unow = static_cast<std::uint64_t>(now < 0 ? 0 : now);
    const auto window = static_cast<std::uint64_t>(windowSeconds);
    // The window reaches both ways: with now 1000 and a window of 300, stamps 700 to 1300 pass,
    // while 699 and 1301 are stale.
    const std::uint64_t distance = stamp > unow ? stamp - unow : unow - stamp;
    // A negative clock was clamped to 0 above, so without its own test a stamp of 0 would pass
    // with distance 0.
    if (now < 0 || distance > window) {
        result.failure = AuthFailure::StaleTimestamp;
        return result;
    }
    const std::string url =
        std::string(input.scheme) + "://" + std::string(host) + std::string(input.target);
    const auto expected =
        signRequest(url, static_cast<double>(stamp), 0, std::string(signingPrefix));
    const std::string_view sign = input.signs.front();
    // The stamp went through a double, exact only up to 2^53, so the timestamp that was signed
    // must also equal the client's text.
    if (!crypto::constantTimeEquals(expected.sign, sign) ||
        !crypto::constantTimeEquals(expected.timestamp, text)) {
        result.failure = AuthFailure::BadSignature;
        return result;
    }
    result.sign = std::string(sign);
    // For stamp 1000 and window 300 this is 1300; from 1301 on the same request fails as stale.
    result.expires = static_cast<std::int64_t>(stamp) + windowSeconds;
    return result;
}

}  // namespace zel::server
