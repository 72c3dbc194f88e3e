#include "wire/Signing.h"

#include <cstdio>

#include "wire/MyMD5.h"
#include "wire/TokenCodeMath.h"

namespace zel {

std::string signingTimestamp(double now, std::int64_t offset) {
    // Unsigned arithmetic: a sum below zero prints as its 64-bit two's complement, like "%llu".
    const auto sum =
        static_cast<std::uint64_t>(truncatedSeconds(now)) + static_cast<std::uint64_t>(offset);
    char text[24];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(sum));
    return text;
}

RequestSignature signRequest(const std::string& url, double now, std::int64_t offset,
                             const std::string& signingPrefix) {
    RequestSignature signature;
    signature.timestamp = signingTimestamp(now, offset);
    signature.sign = MyMD5::md5(signingPrefix + signature.timestamp + url);
    return signature;
}

}  // namespace zel
