#include "server/net/HttpPost.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>

namespace zel::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// The name the certificate must hold (an address for an IP literal, else a DNS name, which is
// also sent as the server name).
bool nameTheHost(SSL* ssl, const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    if (!ec) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    }
    return SSL_set1_host(ssl, host.c_str()) == 1 &&
           SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                    const_cast<char*>(host.c_str())) == 1;
}

// The request written and its answer's head read on `stream`, every step an asynchronous one
// under the deadline of `tcp` (the stream's own timer only bounds those); `start` is how the
// stream gets ready (connect, then the handshake over TLS). Runs `io` until all is done; the
// first error, else the answer's status.
template <typename Stream, typename Start>
Result<unsigned> exchange(asio::io_context& io, Stream& stream, beast::tcp_stream& tcp,
                          const http::request<http::string_body>& request, Start start) {
    beast::error_code failure;
    unsigned status = 0;
    beast::flat_buffer buffer;
    // Only the answer's head: its status is all that is used, and a body (a web framework's page,
    // however large, or one still coming) says nothing more.
    http::response_parser<http::empty_body> parser;
    const auto read = [&] {
        http::async_read_header(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                failure = ec;
                return;
            }
            status = parser.get().result_int();
        });
    };
    const auto write = [&] {
        http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                failure = ec;
                return;
            }
            read();
        });
    };
    start([&](beast::error_code ec) {
        if (ec) {
            failure = ec;
            return;
        }
        write();
    });
    io.run();
    // The answer is in, so the connection just closes: a TLS shutdown would wait for the
    // server's own, which a server keeping the connection for another request sends only when
    // it gives up on it.
    beast::error_code ignored;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    if (failure) {
        return Result<unsigned>::failure(Errc::Gateway, "unreachable: " + failure.message());
    }
    return status;
}

}  // namespace

HttpPost::HttpPost(const std::string& url, int timeoutMs, std::string caFile)
    : timeoutMs_(timeoutMs), caFile_(std::move(caFile)) {
    // "http[s]://host[:port]/path": the authority names where to connect; the rest is the path.
    const auto schemeEnd = url.find("://");
    scheme_ = schemeEnd == std::string::npos ? "" : url.substr(0, schemeEnd);
    const auto authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const auto pathStart = url.find('/', authorityStart);
    authority_ = url.substr(authorityStart, pathStart - authorityStart);
    path_ = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    host_ = authority_;
    port_ = scheme_ == "https" ? "443" : "80";
    const auto colon = authority_.rfind(':');
    if (colon != std::string::npos && authority_.find(']', colon) == std::string::npos) {
        host_ = authority_.substr(0, colon);
        port_ = authority_.substr(colon + 1);
    }
    if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
        host_ = host_.substr(1, host_.size() - 2);
    }
}

Result<unsigned> HttpPost::post(
    const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers) const {
    using R = Result<unsigned>;
    if (!usable()) {
        return R::failure(Errc::Gateway, "unreachable: only http:// and https:// URLs");
    }
    http::request<http::string_body> request{http::verb::post, path_, 11};
    request.set(http::field::host, authority_);
    request.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    request.body() = body;
    request.prepare_payload();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    try {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve(host_, port_);
        if (scheme_ == "http") {
            beast::tcp_stream stream(io);
            stream.expires_at(deadline);
            return exchange(io, stream, stream, request, [&](auto ready) {
                stream.async_connect(endpoints,
                                     [ready](beast::error_code ec, const auto&) { ready(ec); });
            });
        }
        // The body goes only to a server whose certificate chains to a trusted authority (the
        // system's, or caFile's) and names the host of the URL.
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        if (caFile_.empty()) {
            tls.set_default_verify_paths();
        } else {
            tls.load_verify_file(caFile_);
        }
        tls.set_verify_mode(asio::ssl::verify_peer);
        beast::ssl_stream<beast::tcp_stream> stream(io, tls);
        if (!nameTheHost(stream.native_handle(), host_)) {
            return R::failure(Errc::Gateway, "unreachable: bad host name");
        }
        auto& tcp = beast::get_lowest_layer(stream);
        tcp.expires_at(deadline);
        return exchange(io, stream, tcp, request, [&](auto ready) {
            tcp.async_connect(endpoints, [&stream, ready](beast::error_code ec, const auto&) {
                if (ec) {
                    ready(ec);
                    return;
                }
                stream.async_handshake(asio::ssl::stream_base::client, ready);
            });
        });
    } catch (const boost::system::system_error& e) {
        // The name lookup, or an authorities file that does not load.
        return R::failure(Errc::Gateway, "unreachable: " + e.code().message());
    }
}

}  // namespace zel::server
