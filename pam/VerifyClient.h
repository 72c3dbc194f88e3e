#pragma once
// One POST /v2/Verify over libcurl, bounded in time and in the answer's size. Nothing here
// keeps state between calls: each call makes and frees its own easy handle, so calls from
// several threads (a threaded daemon's logins) share nothing.
#include <chrono>
#include <string>
#include <string_view>

#include "pam/Verdict.h"

namespace zel::pam {

struct VerifyRequest {
    std::string url;                          // the whole address of the endpoint
    std::string caFile;                       // empty: the system's authorities
    std::chrono::milliseconds timeout{5000};  // everything: resolve, connect, TLS, answer
};

struct VerifyOutcome {
    Verdict verdict = Verdict::Unavailable;
    long status = 0;     // the HTTP status, 0 when no answer came
    std::string detail;  // why there is no verdict from the service ("timed out"); no secret
};

// The answer's body may hold at most this many bytes; a longer one is no answer.
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024;

// Sends {"user": user, "code": code} with `Authorization: Bearer key`. Never retries.
VerifyOutcome verifyCode(const VerifyRequest& request, std::string_view key, std::string_view user,
                         std::string_view code);

}  // namespace zel::pam
