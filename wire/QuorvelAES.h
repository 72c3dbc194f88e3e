#pragma once
// AES-256-CBC with PKCS#7 under a key and IV zero-filled and cut to 32 and 16 bytes, and its
// Base64 form.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/Crypto.h"

namespace zel::QuorvelAES {

// The cipher text, or std::nullopt when the cipher fails (logged as
// "[ERROR] failed to encrypt|CCCryptoStatus: %d"). Without an IV the IV block is all zero. The
// block cipher is the platform's (Platform::cipher).
std::optional<crypto::Bytes> encryptData(const crypto::Bytes& plaintext, const crypto::Bytes& key,
                                         const std::optional<crypto::Bytes>& iv);

// Base64 of the cipher text of the text's UTF-8 bytes under the key text's UTF-8 bytes and the
// phone cipher IV; with separateLines, cut into 64-character lines joined by CR LF.
std::optional<std::string> encryptBase64String(const std::string& plaintext, const std::string& key,
                                               bool separateLines);

// RFC 4648 Base64, optionally in 64-character lines joined by CR LF (none after the last).
std::string base64(const crypto::Bytes& data, bool separateLines);

}  // namespace zel::QuorvelAES
