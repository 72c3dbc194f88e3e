// Synchronous HTTP over libcurl's easy interface, built as the module zel_curl_http. One easy
// handle per request, so a client may be used from several threads. Nothing here logs: the URL
// carries secrets.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "platform/HttpClient.h"
#include "platform/ModuleEntries.h"

namespace zel {

namespace {

// False when libcurl could not set itself up; no request can be made then.
bool ensureCurlInitialised() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return initialised;
}

struct BodySink {
    std::string* body;
    std::size_t maxBytes;
    bool tooLarge = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    const std::size_t room = sink->maxBytes - sink->body->size();
    if (bytes > room) {
        sink->body->append(data, room);
        sink->tooLarge = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    sink->body->append(data, bytes);
    return bytes;
}

// Keeps the Retry-After header of the final answer (a 1xx answer's headers are dropped when
// the next status line comes).
std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* retryAfter = static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        retryAfter->clear();
        return bytes;
    }
    constexpr std::string_view kName = "retry-after:";
    if (line.size() < kName.size()) {
        return bytes;
    }
    for (std::size_t i = 0; i < kName.size(); ++i) {
        const char c = line[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kName[i]) {
            return bytes;
        }
    }
    line.remove_prefix(kName.size());
    const std::size_t begin = line.find_first_not_of(" \t");
    const std::size_t end = line.find_last_not_of(" \t\r\n");
    retryAfter->assign(begin == std::string_view::npos || end < begin
                           ? std::string_view()
                           : line.substr(begin, std::min<std::size_t>(end - begin + 1, 64)));
    return bytes;
}

// A PUT carries no body: the upload ends at once and Content-Length is 0.
std::size_t readNothing(char*, std::size_t, std::size_t, void*) {
    return 0;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// "http" or "https" when the text parses as an absolute URL of one of them, with nothing
// escaped or guessed; "" otherwise.
std::string sendableScheme(const std::string& url) {
    if (url.find('\0') != std::string::npos) {
        return {};
    }
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return {};
    }
    std::string text(scheme);
    curl_free(scheme);
    return text == "http" || text == "https" ? text : std::string();
}

// Why the authorities' file cannot serve, before anything is sent; "" when it can be opened.
std::string unreadableCaFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "ca_file " + path + " cannot be read: " + std::strerror(errno);
    }
    ::close(fd);
    return {};
}

// The handshake and the certificate checks' codes: the TLS library's own text says which.
bool isTlsFailure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CACERT_BADFILE:  // the system's authorities, when no caFile is named
            return true;
        default:
            return false;
    }
}

Errc errorFor(CURLcode code) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
            return Errc::MalformedUrl;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return Errc::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return Errc::Timeout;
        default:
            return Errc::Transfer;
    }
}

// A request that got no reply, with the short text a person reads beside the kind.
Result<HttpReply> failed(Errc code) {
    switch (code) {
        case Errc::MalformedUrl:
            return Result<HttpReply>::failure(code, "malformed URL");
        case Errc::Connect:
            return Result<HttpReply>::failure(code, "could not connect");
        case Errc::Timeout:
            return Result<HttpReply>::failure(code, "timed out");
        case Errc::TooLarge:
            return Result<HttpReply>::failure(code, "answer too large");
        default:
            return Result<HttpReply>::failure(Errc::Transfer, "transfer failed");
    }
}

long clampedMs(std::chrono::milliseconds timeout) {
    // 0 would mean "no time-out" to curl; every request is bounded.
    const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
    return static_cast<long>(
        std::min<std::chrono::milliseconds::rep>(ms, std::numeric_limits<long>::max()));
}

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(std::size_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

    Result<HttpReply> send(const HttpRequest& request) override {
        const bool put = request.method == "PUT";
        if (!put && request.method != "GET") {
            return failed(Errc::MalformedUrl);  // no other request can be formed
        }
        if (!ensureCurlInitialised()) {
            return failed(Errc::Transfer);
        }
        const std::string scheme = sendableScheme(request.url);
        if (scheme.empty()) {
            return failed(Errc::MalformedUrl);
        }
        const bool tls = scheme == "https";
        if (tls && !request.caFile.empty()) {
            if (std::string why = unreadableCaFile(request.caFile); !why.empty()) {
                return Result<HttpReply>::failure(Errc::BadSetting, std::move(why));
            }
        }
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) {
            return failed(Errc::Transfer);
        }
        CURL* h = easy.get();

        std::unique_ptr<curl_slist, ListDeleter> headers;
        auto append = [&headers](const std::string& line) {
            curl_slist* next = curl_slist_append(headers.get(), line.c_str());
            if (next == nullptr) {
                return false;
            }
            headers.release();
            headers.reset(next);
            return true;
        };
        for (const auto& [name, value] : request.headers) {
            // "Name;" is curl's way to send a header with an empty value.
            if (!append(value.empty() ? name + ";" : name + ": " + value)) {
                return failed(Errc::Transfer);
            }
        }
        if (put && !append("Expect:")) {
            return failed(Errc::Transfer);
        }

        std::string body;
        BodySink sink{&body, maxBodyBytes_};

        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        // The URL's scheme only: an https request never goes on in the clear, not even
        // through a redirect (none is followed either).
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme.c_str());
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
        if (tls) {
            curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
            if (!request.caFile.empty()) {
                // These authorities instead of the system's, not beside them.
                curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
                curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
            }
        }
        char why[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, why);
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clampedMs(request.timeout));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clampedMs(request.timeout));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        std::string retryAfter;
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &retryAfter);
        if (put) {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(h, CURLOPT_READFUNCTION, readNothing);
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }

        const CURLcode code = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

        if (sink.tooLarge) {
            // A status line came, but a cut body is no answer to read.
            return failed(Errc::TooLarge);
        }
        if (code == CURLE_SSL_CACERT_BADFILE && !request.caFile.empty()) {
            return Result<HttpReply>::failure(
                Errc::BadSetting, "ca_file " + request.caFile + " holds no certificate (PEM)");
        }
        if (isTlsFailure(code)) {
            // The TLS library's text names the check that failed, never the URL's path.
            std::string text = why[0] != '\0' ? why : curl_easy_strerror(code);
            if (text.find("wrong version number") != std::string::npos) {
                // OpenSSL's words for an answer that is no TLS record.
                text += " (the answer is not TLS: is it a plain HTTP port?)";
            }
            return Result<HttpReply>::failure(Errc::Tls, "TLS failed: " + text);
        }
        if (code != CURLE_OK) {
            return failed(errorFor(code));
        }
        HttpReply reply;
        reply.status = static_cast<int>(status);
        reply.body = std::move(body);
        reply.retryAfter = std::move(retryAfter);
        return reply;
    }

private:
    std::size_t maxBodyBytes_;
};

}  // namespace

}  // namespace zel

ZEL_MODULE_EXPORT zel::HttpClient* zel_curl_http_client_new(std::size_t maxBodyBytes) {
    return new zel::CurlHttpClient(maxBodyBytes);
}
