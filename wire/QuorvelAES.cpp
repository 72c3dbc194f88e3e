/*
 * Encrypts text to Base64 in three steps. encryptBase64String turns the texts into bytes and takes
 * the IV from the service settings, encryptData fits key and IV to their fixed blocks and calls
 * the cipher, and base64 encodes the result. A cipher failure is logged in encryptData and travels
 * up as std::nullopt.
 */
#include "wire/QuorvelAES.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/Log.h"
#include "platform/Platform.h"
#include "wire/ServiceSettings.h"

namespace zel::QuorvelAES {

std::optional<crypto::Bytes> encryptData(const crypto::Bytes& plaintext, const crypto::Bytes& key,
                                         const std::optional<crypto::Bytes>& iv) {
    // The cipher is always AES-256: a short key is zero-filled, a long one cut.
    std::array<std::uint8_t, 32> keyBlock{};
    std::copy_n(key.begin(), std::min(key.size(), keyBlock.size()), keyBlock.begin());
    std::array<std::uint8_t, 16> ivBlock{};
    // An absent IV and a present but empty one both leave the block all zero.
    if (iv) {
        std::copy_n(iv->begin(), std::min(iv->size(), ivBlock.size()), ivBlock.begin());
    }
    // A cipher installed on the platform takes precedence; otherwise the built-in one runs.
    crypto::Aes256CbcEncrypt* const cipher =
        platform().cipher != nullptr ? platform().cipher : &crypto::aes256CbcEncrypt;
    Result<crypto::Bytes> result = cipher(keyBlock, ivBlock, plaintext);
    if (!result) {
        // The detail of a cipher failure is the library's status code.
        logf("[ERROR] failed to encrypt|CCCryptoStatus: %s", result.error().c_str());
        return std::nullopt;
    }
    return std::move(result).value();
}

std::optional<std::string> encryptBase64String(const std::string& plaintext, const std::string& key,
                                               bool separateLines) {
    const auto bytes = [](const std::string& text) {
        return crypto::Bytes(text.begin(), text.end());
    };
    const std::optional<crypto::Bytes> cipherText =
        encryptData(bytes(plaintext), bytes(key), bytes(serviceSettings().phoneCipherIv));
    if (!cipherText) {
        return std::nullopt;
    }
    return base64(*cipherText, separateLines);
}

std::string base64(const crypto::Bytes& data, bool separateLines) {
    const std::string line = crypto::base64Encode(data);
    if (!separateLines) {
        return line;
    }
    constexpr std::size_t kLineLength = 64;
    std::string text;
    // Room for the text and its breaks: 130 characters reserve 134, for lines of 64, 64 and 2.
    text.reserve(line.size() + 2 * (line.size() / kLineLength));
    for (std::size_t at = 0; at < line.size(); at += kLineLength) {
        // The break goes before each line but the first, so none trails and empty data gives empty
        // text.
        if (at != 0) {
            text += "\r\n";
        }
        text.append(line, at, kLineLength);
    }
    return text;
}

}  // namespace zel::QuorvelAES
