#include "pam/VerifyClient.h"

#include <curl/curl.h>
#include <string.h>

#include <cstdlib>
#include <memory>

namespace zel::pam {

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl's process-wide set-up, taken for one request and given back after it. libcurl counts
// the calls and is safe to call from any thread when it says so (CURL_VERSION_THREADSAFE,
// libcurl 7.84 and later); without that, set-up cannot be made safe from inside a module, and
// no request is made.
class CurlUse {
public:
    CurlUse() {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        threadSafe_ = info != nullptr && (info->features & CURL_VERSION_THREADSAFE) != 0;
        ok_ = threadSafe_ && curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }
    ~CurlUse() {
        if (ok_) {
            curl_global_cleanup();
        }
    }
    CurlUse(const CurlUse&) = delete;
    CurlUse& operator=(const CurlUse&) = delete;

    bool ok() const { return ok_; }
    bool threadSafe() const { return threadSafe_; }

private:
    bool threadSafe_ = false;
    bool ok_ = false;
};

struct Sink {
    std::string body;
    bool tooLarge = false;
};

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    if (bytes > kMaxAnswerBytes - sink->body.size()) {
        sink->tooLarge = true;
        return 0;  // curl stops with CURLE_WRITE_ERROR
    }
    sink->body.append(data, bytes);
    return bytes;
}

const char* whyNoAnswer(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return "timed out";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "host not found";
        case CURLE_COULDNT_CONNECT:
            return "could not connect";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
            return "TLS failed";
        case CURLE_URL_MALFORMAT:
            return "malformed URL";
        default:
            return "transfer failed";
    }
}

// Overwrites the header line that held the key before the list is freed.
void wipeHeaders(curl_slist* list) {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
        explicit_bzero(item->data, strlen(item->data));
    }
}

}  // namespace

VerifyOutcome verifyCode(const VerifyRequest& request, std::string_view key, std::string_view user,
                         std::string_view code) {
    VerifyOutcome outcome;
    // libcurl's TLS set-up appends the session keys to the file this names, as whoever runs
    // it: in sudo that would be root writing where the caller says.
    if (const char* keylog = std::getenv("SSLKEYLOGFILE"); keylog != nullptr && *keylog != '\0') {
        outcome.verdict = Verdict::Misconfigured;
        outcome.detail = "SSLKEYLOGFILE is set in the environment";
        return outcome;
    }
    const CurlUse use;
    if (!use.ok()) {
        outcome.detail = use.threadSafe() ? "libcurl could not be set up"
                                          : "libcurl is not thread-safe (7.84 or later needed)";
        return outcome;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        outcome.detail = "libcurl could not be set up";
        return outcome;
    }
    std::string authorization = "Authorization: Bearer ";
    authorization.append(key);
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const char* line : {"Content-Type: application/json", authorization.c_str(), "Expect:"}) {
        curl_slist* next = curl_slist_append(headers.get(), line);
        if (next == nullptr) {
            wipeHeaders(headers.get());
            explicit_bzero(authorization.data(), authorization.size());
            outcome.detail = "out of memory";
            return outcome;
        }
        (void)headers.release();
        headers.reset(next);
    }
    explicit_bzero(authorization.data(), authorization.size());
    std::string body = verifyBody(user, code);

    CURL* h = easy.get();
    const long ms = static_cast<long>(request.timeout.count());
    Sink sink;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // No proxy, whatever the environment says: in sudo the environment is the caller's.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
    }

    const CURLcode result = curl_easy_perform(h);
    wipeHeaders(headers.get());
    explicit_bzero(body.data(), body.size());
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    if (sink.tooLarge) {
        outcome.detail = "answer larger than 16 KiB";
        return outcome;
    }
    if (result != CURLE_OK) {
        outcome.status = 0;
        outcome.detail = whyNoAnswer(result);
        return outcome;
    }
    outcome.verdict = verdictOf(outcome.status, sink.body);
    if (outcome.verdict == Verdict::Unavailable) {
        outcome.detail = outcome.status >= 500 ? "service error" : "unreadable answer";
    }
    return outcome;
}

}  // namespace zel::pam
