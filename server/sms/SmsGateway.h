#pragma once
// Delivery of verification codes. The message handed to a gateway is the one place where a
// code leaves the service, as an SMS would; nothing else writes or logs it.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "platform/Result.h"
#include "server/net/BodySigner.h"

namespace zel::server {

struct SmsMessage {
    std::string phone;
    std::string code;
    std::string text;  // the message as the phone shows it
    std::int64_t sentAt = 0;
};

// The message text for a code valid `ttlSeconds`, in Chinese and English.
std::string smsText(const std::string& code, std::int64_t ttlSeconds);

class SmsGateway {
public:
    virtual ~SmsGateway() = default;
    virtual const char* name() const = 0;
    virtual Status send(const SmsMessage& message) = 0;
};

// Appends one JSON line per message ({"time","phone","code","text"}) to `path` (mode 0600, one
// write per line, so processes sharing the file never interleave). With `echo`, each message is
// also printed to `echoStream`.
std::unique_ptr<SmsGateway> makeOutboxGateway(std::filesystem::path path, bool echo,
                                              std::ostream* echoStream);

// POSTs {"phone","code","text"} as JSON to `url` (http:// or https://); any 2xx answer is a
// delivery. Over https the server's certificate must chain to the system's authorities, or to
// those of the PEM file `caFile` when one is named, and must name the URL's host. `timeoutMs`
// bounds each delivery as a whole. With a `signer`, each POST carries the body's signature in
// X-Zelserver-Signature.
std::unique_ptr<SmsGateway> makeWebhookGateway(std::string url, int timeoutMs = 10000,
                                               std::string caFile = "",
                                               std::optional<BodySigner> signer = std::nullopt);

}  // namespace zel::server
