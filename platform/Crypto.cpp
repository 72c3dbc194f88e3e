// The token's primitives: SHA-1 and HMAC-SHA1 (every code), MD5 (the request signature) and
// AES-256-CBC encryption (the phone number sent), on libcrypto's block functions, which OpenSSL 3
// marks deprecated in favour of EVP. An EVP fetch first sets up the providers (about 8 ms of CPU
// and 2.5 MB the first time), and a program that links EVP at all, as the command line does
// libcrypto's archive, carries the providers' code and tables: `zeltoken code` paid for relocating
// them on every run. The block functions pull in a few objects of the archive. The service's side
// (decryption, AES-GCM, random bytes) stays on EVP in CryptoEvp.cpp, which the token never links.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/Crypto.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/Log.h"

namespace zel::crypto {

namespace {

// An empty span may carry a null pointer, which some calls read as "keep the previous input".
const unsigned char kEmpty[1] = {0};
const unsigned char* dataOrEmpty(std::span<const std::uint8_t> bytes) {
    return bytes.data() != nullptr ? bytes.data() : kEmpty;
}

// SHA-1 of the concatenated parts.
Sha1Digest sha1Of(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Sha1Digest out{};
    SHA_CTX ctx;
    bool ok = SHA1_Init(&ctx) == 1;
    // Feeding the parts in order hashes their concatenation without building it in memory. After a
    // failed step the remaining updates are skipped.
    for (const std::span<const std::uint8_t> part : parts) {
        ok = ok && SHA1_Update(&ctx, dataOrEmpty(part), part.size()) == 1;
    }
    ok = ok && SHA1_Final(out.data(), &ctx) == 1;
    // Wiped before the result is checked, so that the abort path also leaves no hash state behind;
    // under HMAC that state derives from the key.
    OPENSSL_cleanse(&ctx, sizeof ctx);
    if (!ok) {
        // Digests of in-memory bytes do not fail short of a broken library.
        logLine("libcrypto digest failed");
        std::abort();
    }
    return out;
}

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> data) {
    return sha1Of({data});
}

Md5Digest md5(std::span<const std::uint8_t> data) {
    Md5Digest out{};
    MD5_CTX ctx;
    const bool ok = MD5_Init(&ctx) == 1 && MD5_Update(&ctx, dataOrEmpty(data), data.size()) == 1 &&
                    MD5_Final(out.data(), &ctx) == 1;
    OPENSSL_cleanse(&ctx, sizeof ctx);
    if (!ok) {
        logLine("libcrypto digest failed");
        std::abort();
    }
    return out;
}

// RFC 2104 over SHA-1 (block 64 bytes): a longer key is hashed first, a shorter one padded
// with zeros; H((K ^ opad) || H((K ^ ipad) || message)).
Sha1Digest hmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    constexpr std::size_t kBlock = 64;
    std::array<std::uint8_t, kBlock> block{};
    // A 64-byte key is used as it is; a 65-byte key becomes its 20-byte hash followed by 44 of the
    // zeros `block` started with. An empty key leaves the block all zeros and skips memcpy, which
    // must not be given a null pointer even for zero bytes.
    if (key.size() > kBlock) {
        const Sha1Digest hashed = sha1Of({key});
        std::memcpy(block.data(), hashed.data(), hashed.size());
    } else if (!key.empty()) {
        std::memcpy(block.data(), key.data(), key.size());
    }
    std::array<std::uint8_t, kBlock> inner{};
    std::array<std::uint8_t, kBlock> outer{};
    for (std::size_t i = 0; i < kBlock; ++i) {
        inner[i] = static_cast<std::uint8_t>(block[i] ^ 0x36U);
        outer[i] = static_cast<std::uint8_t>(block[i] ^ 0x5cU);
    }
    const Sha1Digest innerHash = sha1Of({inner, message});
    const Sha1Digest out = sha1Of({outer, innerHash});
    // Each of these blocks gives the key block back by a XOR with a constant, so all three are
    // wiped. OPENSSL_cleanse is used because a plain memset of dying locals may be optimised away.
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(inner.data(), inner.size());
    OPENSSL_cleanse(outer.data(), outer.size());
    return out;
}

// PKCS#7 padding (1 to 16 bytes, each the count), then CBC over the AES block function in place.
// The key is the phone cipher key every token of the service shares, not a user's secret.
Result<Bytes> aes256CbcEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                               std::span<const std::uint8_t> plaintext) {
    auto fail = [](int code) {
        return Result<Bytes>::failure(Errc::CryptoFailed, std::to_string(code));
    };
    if (key.size() != 32 || iv.size() != 16 ||
        plaintext.size() > static_cast<std::size_t>(INT_MAX) - 32) {
        return fail(-1);
    }
    const std::size_t padding = 16 - plaintext.size() % 16;
    Bytes out(plaintext.size() + padding, static_cast<std::uint8_t>(padding));
    std::copy(plaintext.begin(), plaintext.end(), out.begin());
    AES_KEY schedule;
    if (const int code = AES_set_encrypt_key(key.data(), 256, &schedule); code != 0) {
        return fail(code);
    }
    std::array<std::uint8_t, 16> chain{};
    std::copy(iv.begin(), iv.end(), chain.begin());
    AES_cbc_encrypt(out.data(), out.data(), out.size(), &schedule, chain.data(), AES_ENCRYPT);
    OPENSSL_cleanse(&schedule, sizeof schedule);
    return out;
}

std::string base64Encode(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return {};
    }
    // The extra byte is for the NUL that EVP_EncodeBlock writes but does not count: 4 input bytes
    // reserve 9, and the resize leaves 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string toHex(std::span<const std::uint8_t> data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        // The high half goes first, so 0x3a becomes "3a".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

// Different lengths return at once, so the time taken can reveal a length mismatch. For equal
// lengths it does not depend on where the contents first differ.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zel::crypto
