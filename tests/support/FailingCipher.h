#pragma once
// A block cipher that always fails, for the "no result" paths of the phone number cipher, and
// the scope that installs it as the platform's cipher.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/Crypto.h"
#include "platform/Platform.h"

namespace zel::test {

// The status the failing cipher reports.
inline constexpr int kFailingCipherStatus = -4301;

inline Result<crypto::Bytes> failingCipher(std::span<const std::uint8_t>,
                                           std::span<const std::uint8_t>,
                                           std::span<const std::uint8_t>) {
    return Result<crypto::Bytes>::failure(Errc::CryptoFailed, std::to_string(kFailingCipherStatus));
}

// The current platform with `cipher` as its block cipher, for the object's lifetime.
class ScopedCipher {
public:
    explicit ScopedCipher(crypto::Aes256CbcEncrypt* cipher = &failingCipher)
        : scoped_(withCipher(cipher)) {}

private:
    static Platform withCipher(crypto::Aes256CbcEncrypt* cipher) {
        Platform p = platform();
        p.cipher = cipher;
        return p;
    }
    ScopedPlatform scoped_;
};

}  // namespace zel::test
