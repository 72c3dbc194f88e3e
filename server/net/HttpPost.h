#pragma once
// One POST to an http:// or https:// URL within one deadline: the client of the SMS webhook
// and of the relying parties' events. Over https the server's certificate must chain to the
// system's authorities (or those of a PEM file) and name the URL's host.
#include <string>
#include <utility>
#include <vector>

#include "platform/Result.h"

namespace zel::server {

class HttpPost {
public:
    // `timeoutMs` bounds the whole exchange (connect, handshake, request, answer); the name
    // lookup is the system resolver's. `caFile` empty: the system's authorities.
    HttpPost(const std::string& url, int timeoutMs, std::string caFile = "");

    // Whether the URL is http:// or https:// at all.
    bool usable() const { return scheme_ == "http" || scheme_ == "https"; }

    // POSTs `body` as application/json with the extra `headers`; gives the answer's status (its
    // head is read, never its body).
    // A failure (Errc::Gateway) names the fault (refused, timed out, a certificate not
    // trusted), never the URL or the body.
    Result<unsigned> post(const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) const;

private:
    std::string scheme_;
    std::string authority_;
    std::string host_;
    std::string port_;
    std::string path_;
    int timeoutMs_;
    std::string caFile_;
};

}  // namespace zel::server
