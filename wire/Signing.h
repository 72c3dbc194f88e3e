#pragma once
// The two headers of a signed request: "TimeStamp", whole seconds on the service's clock as far
// as the offset is right ("%llu"), and "sign", md5 of signing prefix + timestamp + URL text.
#include <cstdint>
#include <string>

namespace zel {

struct RequestSignature {
    std::string timestamp;
    std::string sign;
};

// trunc(now) + offset (widened with its sign), printed as an unsigned 64-bit decimal.
std::string signingTimestamp(double now, std::int64_t offset);
// The timestamp at `now` with `offset`, and md5 of signingPrefix + timestamp + url.
RequestSignature signRequest(const std::string& url, double now, std::int64_t offset,
                             const std::string& signingPrefix);

}  // namespace zel
