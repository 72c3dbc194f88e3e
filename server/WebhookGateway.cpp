#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/SmsGateway.h"

namespace zel::server {

namespace {

class WebhookGateway final : public SmsGateway {
public:
    WebhookGateway(std::string url, int timeoutMs) : timeoutMs_(timeoutMs) {
        // "http://host:port/path": the client takes scheme, host and port; the rest is the path.
        const auto schemeEnd = url.find("://");
        const auto pathStart =
            schemeEnd == std::string::npos ? std::string::npos : url.find('/', schemeEnd + 3);
        origin_ = url.substr(0, pathStart);
        path_ = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    }

    const char* name() const override { return "webhook"; }

    Status send(const SmsMessage& message) override {
        const nlohmann::json body = {
            {"phone", message.phone}, {"code", message.code}, {"text", message.text}};
        httplib::Client client(origin_);
        const auto timeout = std::chrono::milliseconds(timeoutMs_);
        client.set_connection_timeout(timeout);
        client.set_read_timeout(timeout);
        client.set_write_timeout(timeout);
        const auto answer = client.Post(
            path_.c_str(), body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            "application/json");
        if (!answer) {
            return Status::failure("webhook unreachable: " + httplib::to_string(answer.error()));
        }
        if (answer->status < 200 || answer->status > 299) {
            return Status::failure("webhook answered " + std::to_string(answer->status));
        }
        return Status::success();
    }

private:
    std::string origin_;
    std::string path_;
    int timeoutMs_;
};

}  // namespace

std::unique_ptr<SmsGateway> makeWebhookGateway(std::string url, int timeoutMs) {
    return std::make_unique<WebhookGateway>(std::move(url), timeoutMs);
}

}  // namespace zel::server
