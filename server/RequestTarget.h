#pragma once
// The raw request target, read byte by byte. The signature covers the target exactly as the
// client wrote it, so nothing here relies on the HTTP library's decoded path or query.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Result.h"

namespace zel::server {

inline constexpr std::string_view kActivationPrefix = "/v2/Activation/";

// True when every byte is printable ASCII without the blank (0x21 to 0x7E): the only bytes a
// request target of this service may hold.
bool isPrintableAscii(std::string_view text);

// "%XX" escapes decoded; "+" stays "+". std::nullopt for a broken escape ("%4", "%G1").
std::optional<std::string> percentDecode(std::string_view text);

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=2": keys and values as sent (the token escapes nothing, so "%" is a character like any
// other), a value without "=" is empty, empty items are skipped.
Result<QueryItems> parseQuery(std::string_view query);

// The path and the query of a raw target: "/p?q" gives {"/p", "q"}; no "?" gives an empty query.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target);

enum class ActivationKind { CodeRequest, Activation };

struct ActivationTarget {
    ActivationKind kind = ActivationKind::CodeRequest;
    std::string encryptedPhone;  // the path form, percent-decoded
    std::string code;            // the activation code, activations only
    std::string device;
    std::string platform;
    std::string model;
    std::string version;
};

// Reads a target under "/v2/Activation/": "<phone>" is a code request (no query), and
// "<phone>,<code>/" with an optional query of device, platform, model and version is an
// activation. Anything else (another prefix, an empty phone, a repeated key, a code that is not
// six digits, a field longer than 128 bytes or not plain text) is an error.
Result<ActivationTarget> parseActivationTarget(std::string_view target);

// The value of `key` in the query of `target`, when present exactly once.
std::optional<std::string> queryValue(std::string_view target, std::string_view key);

}  // namespace zel::server
