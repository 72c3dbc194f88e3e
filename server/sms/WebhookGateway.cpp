#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "server/sms/SmsGateway.h"

namespace zel::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

class WebhookGateway final : public SmsGateway {
public:
    WebhookGateway(std::string url, int timeoutMs, std::string caFile)
        : timeoutMs_(timeoutMs), caFile_(std::move(caFile)) {
        // "http[s]://host[:port]/path": the authority names where to connect; the rest is the
        // path.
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

    const char* name() const override { return "webhook"; }

    Status send(const SmsMessage& message) override {
        if (scheme_ != "http" && scheme_ != "https") {
            return Status::failure(Errc::Gateway,
                                   "webhook unreachable: only http:// and https:// webhooks");
        }
        const nlohmann::json body = {
            {"phone", message.phone}, {"code", message.code}, {"text", message.text}};
        http::request<http::string_body> request{http::verb::post, path_, 11};
        request.set(http::field::host, authority_);
        request.set(http::field::content_type, "application/json");
        request.body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        request.prepare_payload();
        try {
            asio::io_context io;
            asio::ip::tcp::resolver resolver(io);
            const auto endpoints = resolver.resolve(host_, port_);
            if (scheme_ == "http") {
                beast::tcp_stream stream(io);
                stream.expires_after(timeout());
                stream.connect(endpoints);
                const unsigned status = exchange(stream, stream, request);
                beast::error_code ignored;
                stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                return answered(status);
            }
            // The code goes only to a server whose certificate chains to a trusted authority
            // (the system's, or webhook_ca_file's) and names the host of the URL.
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
            if (!nameTheHost(stream.native_handle())) {
                return Status::failure(Errc::Gateway, "webhook unreachable: bad host name");
            }
            auto& tcp = beast::get_lowest_layer(stream);
            tcp.expires_after(timeout());
            tcp.connect(endpoints);
            tcp.expires_after(timeout());
            stream.handshake(asio::ssl::stream_base::client);
            const unsigned status = exchange(stream, tcp, request);
            // The answer is in, so the connection just closes: a TLS shutdown would wait for the
            // server's own, which a server keeping the connection for another request sends
            // only when it gives up on it.
            beast::error_code ignored;
            tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            return answered(status);
        } catch (const boost::system::system_error& e) {
            // The message names the fault (refused, timed out, a certificate not trusted), never
            // the request.
            return Status::failure(Errc::Gateway, "webhook unreachable: " + e.code().message());
        }
    }

private:
    // The name the certificate must hold (an address for an IP literal, else a DNS name, which
    // is also sent as the server name).
    bool nameTheHost(SSL* ssl) const {
        boost::system::error_code ec;
        asio::ip::make_address(host_, ec);
        if (!ec) {
            return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str()) == 1;
        }
        return SSL_set1_host(ssl, host_.c_str()) == 1 &&
               SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char*>(host_.c_str())) == 1;
    }

    std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(timeoutMs_); }

    // Writes the request and reads the answer's status, each within the deadline.
    template <typename Stream>
    unsigned exchange(Stream& stream, beast::tcp_stream& tcp,
                      const http::request<http::string_body>& request) const {
        tcp.expires_after(timeout());
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        tcp.expires_after(timeout());
        http::read(stream, buffer, parser);
        return parser.get().result_int();
    }

    static Status answered(unsigned status) {
        if (status < 200 || status > 299) {
            return Status::failure(Errc::Gateway, "webhook answered " + std::to_string(status));
        }
        return Status::success();
    }

    std::string scheme_;
    std::string authority_;
    std::string host_;
    std::string port_;
    std::string path_;
    int timeoutMs_;
    std::string caFile_;
};

}  // namespace

std::unique_ptr<SmsGateway> makeWebhookGateway(std::string url, int timeoutMs, std::string caFile) {
    return std::make_unique<WebhookGateway>(std::move(url), timeoutMs, std::move(caFile));
}

}  // namespace zel::server
