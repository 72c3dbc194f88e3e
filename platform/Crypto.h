#pragma once
// The one wrapper around OpenSSL 3 libcrypto, in two files: the token's primitives (SHA-1,
// HMAC-SHA1, MD5, AES-256-CBC encryption, Base64 encoding) on libcrypto's block functions in
// Crypto.cpp, the service's (SHA-256, HMAC-SHA256, decryption, AES-GCM, Base64 decoding, random
// bytes) on EVP in CryptoEvp.cpp, so that the command line links none of EVP: anything on EVP
// goes in CryptoEvp.cpp (tests/cli/install_check.sh fails when zeltoken links EVP). EVP algorithm
// objects are fetched once per process; contexts are reused per thread. Errors become results here
// and go no further.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace zel::crypto {

using Bytes = std::vector<std::uint8_t>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Md5Digest = std::array<std::uint8_t, 16>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha1Digest hmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Md5Digest md5(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::span<const std::uint8_t> data);
// RFC 2104 over SHA-256: what the service's outgoing messages are signed with.
Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// AES-256-CBC with PKCS#7 padding. `key` must be 32 bytes and `iv` 16 bytes. When the cipher
// fails: Errc::CryptoFailed, with the library's error code in decimal as the detail ("-1" when
// the arguments were refused before the library saw them).
Result<Bytes> aes256CbcEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                               std::span<const std::uint8_t> plaintext);
// The type of aes256CbcEncrypt, for the platform's cipher seam (Platform::cipher).
using Aes256CbcEncrypt = Result<Bytes>(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> iv,
                                       std::span<const std::uint8_t> plaintext);
// The inverse, for the reference service; CryptoFailed on bad padding or length.
Result<Bytes> aes256CbcDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                               std::span<const std::uint8_t> ciphertext);

// AES-256-GCM: `key` 32 bytes, `nonce` 12 bytes, `aad` authenticated but not encrypted. Seal
// gives the cipher text followed by the 16-byte tag; open gives std::nullopt when the tag does
// not match (a wrong key, a changed byte, another `aad`).
std::optional<Bytes> aes256GcmSeal(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> plaintext);
std::optional<Bytes> aes256GcmOpen(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> sealed);

// RFC 4648 Base64, standard alphabet, "=" padding, one line.
std::string base64Encode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64Decode(std::string_view text);

// Bytes from the operating system's CSPRNG; false when it cannot deliver.
bool randomBytes(std::span<std::uint8_t> out);

// Lowercase hexadecimal, high nibble first.
std::string toHex(std::span<const std::uint8_t> data);

// Compares in time that depends only on the lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace zel::crypto
