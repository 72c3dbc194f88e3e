/*
 * Delivers an SMS message by posting it as JSON to a configured HTTP URL. The constructor splits
 * the URL once into the parts that send needs, without judging them, so an unsupported scheme
 * shows up only as a failed send. Each send opens its own connection, writes one request, reads
 * one answer and turns the outcome into a Status, so no connection state passes from one message
 * to the next.
 */
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "server/SmsGateway.h"

namespace zel::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

class WebhookGateway final : public SmsGateway {
public:
    WebhookGateway(std::string url, int timeoutMs) : timeoutMs_(timeoutMs) {
        // "http://host[:port]/path": the authority names where to connect; the rest is the path.
        const auto schemeEnd = url.find("://");
        scheme_ = schemeEnd == std::string::npos ? "" : url.substr(0, schemeEnd);
        // Without "://" the scheme stays empty and the whole text is read as authority and path;
        // send then refuses it.
        const auto authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
        const auto pathStart = url.find('/', authorityStart);
        // With no path, pathStart is npos and the length is still huge; substr clamps it to the
        // end of the text.
        authority_ = url.substr(authorityStart, pathStart - authorityStart);
        path_ = pathStart == std::string::npos ? "/" : url.substr(pathStart);
        host_ = authority_;
        port_ = "80";
        const auto colon = authority_.rfind(':');
        // A colon followed by "]" lies inside an IPv6 literal and starts no port: "[::1]" keeps
        // port 80, while "[::1]:8080" gives host "[::1]" and port "8080".
        if (colon != std::string::npos && authority_.find(']', colon) == std::string::npos) {
            host_ = authority_.substr(0, colon);
            port_ = authority_.substr(colon + 1);
        }
        // The resolver takes an IPv6 address without brackets; authority_ keeps them for the Host
        // header.
        if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
            host_ = host_.substr(1, host_.size() - 2);
        }
    }

    const char* name() const override { return "webhook"; }

    Status send(const SmsMessage& message) override {
        if (scheme_ != "http") {
            return Status::failure(Errc::Gateway,
                                   "webhook unreachable: only http:// webhooks are supported");
        }
        const nlohmann::json body = {
            {"phone", message.phone}, {"code", message.code}, {"text", message.text}};
        try {
            asio::io_context io;
            beast::tcp_stream stream(io);
            const auto timeout = std::chrono::milliseconds(timeoutMs_);
            asio::ip::tcp::resolver resolver(io);
            const auto endpoints = resolver.resolve(host_, port_);
            stream.expires_after(timeout);
            stream.connect(endpoints);

            http::request<http::string_body> request{http::verb::post, path_, 11};
            request.set(http::field::host, authority_);
            request.set(http::field::content_type, "application/json");
            // Invalid UTF-8 in a field is replaced; the default handler would throw a JSON
            // exception that the catch below does not take.
            request.body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // Sets Content-Length from the body, so it has to follow the assignment of the body.
            request.prepare_payload();
            stream.expires_after(timeout);
            http::write(stream, request);

            beast::flat_buffer buffer;
            http::response_parser<http::string_body> parser;
            // A longer answer makes the read throw, so the send fails whatever its status was.
            parser.body_limit(64 * 1024);
            stream.expires_after(timeout);
            http::read(stream, buffer, parser);
            const unsigned status = parser.get().result_int();
            beast::error_code ignored;
            // The error is dropped because the answer is already complete; a peer that closed
            // first must not turn it into a failure.
            stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            // Redirects are not followed: a 302 is a failure like a 500.
            if (status < 200 || status > 299) {
                return Status::failure(Errc::Gateway, "webhook answered " + std::to_string(status));
            }
            return Status::success();
        } catch (const boost::system::system_error& e) {
            // The message names the fault (refused, timed out), never the request.
            return Status::failure(Errc::Gateway, "webhook unreachable: " + e.code().message());
        }
    }

private:
    std::string scheme_;
    std::string authority_;
    std::string host_;
    std::string port_;
    std::string path_;
    int timeoutMs_;
};

}  // namespace

std::unique_ptr<SmsGateway> makeWebhookGateway(std::string url, int timeoutMs) {
    return std::make_unique<WebhookGateway>(std::move(url), timeoutMs);
}

}  // namespace zel::server
