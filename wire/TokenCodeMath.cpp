#include "wire/TokenCodeMath.h"

#include "wire/HOTP.h"

namespace zel {

std::string makeTokenSeed(const std::string& phone, const std::string& verificationCode) {
    std::string seed;
    seed.reserve(phone.size() + verificationCode.size() + 15);
    seed.append("sn=").append(phone).append("&secret_key=").append(verificationCode);
    return seed;
}

crypto::Sha1Digest tokenKey(const std::string& seed) {
    // The text is UTF-8 already: ASCII characters are their own bytes, and other characters
    // keep their UTF-8 bytes instead of all collapsing to the digest of nothing.
    return crypto::sha1(crypto::bytesOf(seed));
}

std::string tokenCodeForStep(const std::string& seed, std::uint64_t step) {
    const crypto::Sha1Digest key = tokenKey(seed);
    auto hotp =
        HOTP::hotpWithKey(crypto::Bytes(key.begin(), key.end()), static_cast<UWord>(step), 6);
    hotp->computePassword();
    return hotp->dec();
}

std::string tokenCodeAt(const std::string& seed, Word offset, double now, std::int64_t epoch) {
    const Word step = stepCount<Word>(now, offset, epoch);
    return tokenCodeForStep(seed, static_cast<std::uint64_t>(static_cast<UWord>(step)));
}

}  // namespace zel
