// The service's side of the ciphers, on EVP: SHA-256 and HMAC-SHA256 (its outgoing messages'
// signatures), AES-256-CBC decryption (the phone number a token sent), AES-256-GCM (the sealed
// binding secrets), Base64 decoding and random bytes. Apart from
// Crypto.cpp so that a program that uses only the token's primitives links none of EVP (see
// there).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/Crypto.h"
#include "platform/Log.h"

namespace zel::crypto {

namespace {

// An empty span may carry a null pointer, which some calls read as "keep the previous input".
const unsigned char kEmpty[1] = {0};
const unsigned char* dataOrEmpty(std::span<const std::uint8_t> bytes) {
    return bytes.data() != nullptr ? bytes.data() : kEmpty;
}

// Fetching an algorithm costs far more than using it: fetch once per process.
struct Algorithms {
    EVP_CIPHER* aes256cbc = nullptr;
};

const Algorithms& algorithms() {
    static const Algorithms fetched = [] {
        Algorithms a;
        a.aes256cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        if (a.aes256cbc == nullptr) {
            // Without it the service cannot read a phone number; the library is broken.
            logLine("libcrypto lacks AES-256-CBC");
            std::abort();
        }
        return a;
    }();
    return fetched;
}

// Contexts are reused per thread; creating one per call costs more than a short message.
struct ThreadContexts {
    EVP_CIPHER_CTX* cipher = nullptr;

    ThreadContexts() {
        cipher = EVP_CIPHER_CTX_new();
        if (cipher == nullptr) {
            logLine("libcrypto cannot create its contexts");
            std::abort();
        }
    }
    ~ThreadContexts() { EVP_CIPHER_CTX_free(cipher); }
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;
};

ThreadContexts& contexts() {
    thread_local ThreadContexts perThread;
    return perThread;
}

int lastErrorCode() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    return code == 0 ? -1 : static_cast<int>(code & static_cast<unsigned long>(INT_MAX));
}

Result<Bytes> cbcDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                         std::span<const std::uint8_t> input) {
    auto fail = [](int code) {
        return Result<Bytes>::failure(Errc::CryptoFailed, std::to_string(code));
    };
    if (key.size() != 32 || iv.size() != 16 ||
        input.size() > static_cast<std::size_t>(INT_MAX) - 32) {
        return fail(-1);
    }
    EVP_CIPHER_CTX* ctx = contexts().cipher;
    Bytes out(input.size() + 16);
    int written = 0;
    int finalWritten = 0;
    bool ok =
        EVP_CipherInit_ex2(ctx, algorithms().aes256cbc, key.data(), iv.data(), 0, nullptr) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &written, dataOrEmpty(input),
                         static_cast<int>(input.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + written, &finalWritten) == 1;
    if (!ok) {
        int code = lastErrorCode();
        EVP_CIPHER_CTX_reset(ctx);
        return fail(code);
    }
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten));
    return out;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest out{};
    if (SHA256(dataOrEmpty(data), data.size(), out.data()) == nullptr) {
        logLine("libcrypto digest failed");
        std::abort();
    }
    return out;
}

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    Sha256Digest out{};
    std::size_t length = 0;
    // Rare (a message a binding at most): the one-shot call's fetch per call costs nothing here.
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, dataOrEmpty(key), key.size(),
                  dataOrEmpty(message), message.size(), out.data(), out.size(),
                  &length) == nullptr ||
        length != out.size()) {
        logLine("libcrypto HMAC-SHA256 failed");
        std::abort();
    }
    return out;
}

Result<Bytes> aes256CbcDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                               std::span<const std::uint8_t> ciphertext) {
    if (ciphertext.empty() || ciphertext.size() % 16 != 0) {
        return Result<Bytes>::failure(Errc::CryptoFailed, "-1");
    }
    return cbcDecrypt(key, iv, ciphertext);
}

namespace {

constexpr std::size_t kGcmTag = 16;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<Bytes> gcm(bool seal, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> input) {
    if (key.size() != 32 || nonce.size() != 12 || (!seal && input.size() < kGcmTag)) {
        return std::nullopt;
    }
    const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return std::nullopt;
    }
    const std::size_t body = seal ? input.size() : input.size() - kGcmTag;
    Bytes out(body + (seal ? kGcmTag : 0) + 16);
    int length = 0;
    int total = 0;
    const auto init = seal ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    const auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    bool ok = init(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1;
    ok = ok && (aad.empty() ||
                update(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1);
    ok = ok && update(ctx.get(), out.data(), &length, input.data(), static_cast<int>(body)) == 1;
    total = length;
    if (!ok) {
        ERR_clear_error();
        return std::nullopt;
    }
    if (seal) {
        ok = EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &length) == 1;
        total += length;
        ok = ok &&
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTag, out.data() + total) == 1;
        total += static_cast<int>(kGcmTag);
    } else {
        Bytes tag(input.end() - kGcmTag, input.end());
        ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTag, tag.data()) == 1 &&
             EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &length) == 1;
        total += length;
    }
    if (!ok) {
        ERR_clear_error();
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(total));
    return out;
}

}  // namespace

std::optional<Bytes> aes256GcmSeal(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> plaintext) {
    return gcm(true, key, nonce, aad, plaintext);
}

std::optional<Bytes> aes256GcmOpen(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> sealed) {
    return gcm(false, key, nonce, aad, sealed);
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // EVP_DecodeBlock skips blanks, ignores what follows padding and counts padding as zero
    // bytes, so the shape is checked here: whole quartets, alphabet only, "=" only at the end.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        char c = text[i];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!alphabet) {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return Bytes{};
    }
    Bytes out(text.size() / 4 * 3);
    int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (written < 0 || static_cast<std::size_t>(written) != out.size()) {
        return std::nullopt;
    }
    out.resize(out.size() - padding);
    return out;
}

bool randomBytes(std::span<std::uint8_t> out) {
    if (out.empty()) {
        return true;
    }
    if (out.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

}  // namespace zel::crypto
