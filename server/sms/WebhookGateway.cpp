/*
 * Delivers a message as a JSON POST and reduces the outcome to success or a Gateway failure. Each
 * send checks the URL's scheme, builds the body, adds a signature header when a signer was given,
 * posts, then judges the status code. Transport and signing belong to the two members set at
 * construction; nothing is retried here.
 */
#include <nlohmann/json.hpp>
#include <optional>

#include "server/net/BodySigner.h"
#include "server/net/HttpPost.h"
#include "server/sms/SmsGateway.h"

namespace zel::server {

namespace {

class WebhookGateway final : public SmsGateway {
public:
    WebhookGateway(const std::string& url, int timeoutMs, std::string caFile,
                   std::optional<BodySigner> signer)
        : post_(url, timeoutMs, std::move(caFile)), signer_(std::move(signer)) {}

    const char* name() const override { return "webhook"; }

    Status send(const SmsMessage& message) override {
        // The constructor reports nothing about a bad URL, so it shows as a failure of each send.
        if (!post_.usable()) {
            return Status::failure(Errc::Gateway,
                                   "webhook unreachable: only http:// and https:// webhooks");
        }
        const nlohmann::json json = {
            {"phone", message.phone}, {"code", message.code}, {"text", message.text}};
        // Serialised once: the signature is computed over the very bytes that are posted, so the
        // body must not change after signing.
        const std::string body =
            json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::vector<std::pair<std::string, std::string>> headers;
        if (signer_) {
            // The relay can tell the service's messages from anyone else's.
            headers.emplace_back(kSignatureHeader, signer_->signature(body));
        }
        const auto status = post_.post(body, headers);
        if (!status) {
            return Status::failure(Errc::Gateway, "webhook " + status.error());
        }
        // An answer arrived, but 204 counts as a delivery while 302 fails as "webhook answered
        // 302".
        if (status.value() < 200 || status.value() > 299) {
            return Status::failure(Errc::Gateway,
                                   "webhook answered " + std::to_string(status.value()));
        }
        return Status::success();
    }

private:
    HttpPost post_;
    std::optional<BodySigner> signer_;
};

}  // namespace

std::unique_ptr<SmsGateway> makeWebhookGateway(std::string url, int timeoutMs, std::string caFile,
                                               std::optional<BodySigner> signer) {
    return std::make_unique<WebhookGateway>(url, timeoutMs, std::move(caFile), std::move(signer));
}

}  // namespace zel::server
