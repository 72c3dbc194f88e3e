#include "platform/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/Log.h"

namespace zel::crypto {

namespace {

// Fetching an algorithm costs far more than using it: fetch once per process.
struct Algorithms {
    EVP_MD* sha1 = nullptr;
    EVP_MD* md5 = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_CIPHER* aes256cbc = nullptr;
};

const Algorithms& algorithms() {
    static const Algorithms fetched = [] {
        Algorithms a;
        a.sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        a.md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        a.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        a.aes256cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        if (a.sha1 == nullptr || a.md5 == nullptr || a.hmac == nullptr || a.aes256cbc == nullptr) {
            // Without these the token cannot compute anything; the library is broken.
            logLine("libcrypto lacks SHA1, MD5, HMAC or AES-256-CBC");
            std::abort();
        }
        return a;
    }();
    return fetched;
}

// Contexts are reused per thread; creating one per call doubles the cost of a code.
struct ThreadContexts {
    EVP_MD_CTX* md = nullptr;
    EVP_MAC_CTX* hmacSha1 = nullptr;
    EVP_CIPHER_CTX* cipher = nullptr;

    ThreadContexts() {
        const Algorithms& a = algorithms();
        md = EVP_MD_CTX_new();
        hmacSha1 = EVP_MAC_CTX_new(a.hmac);
        cipher = EVP_CIPHER_CTX_new();
        char digestName[] = "SHA1";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
            OSSL_PARAM_construct_end()};
        if (md == nullptr || hmacSha1 == nullptr || cipher == nullptr ||
            EVP_MAC_CTX_set_params(hmacSha1, params) != 1) {
            logLine("libcrypto cannot create its contexts");
            std::abort();
        }
    }
    ~ThreadContexts() {
        EVP_MD_CTX_free(md);
        EVP_MAC_CTX_free(hmacSha1);
        EVP_CIPHER_CTX_free(cipher);
    }
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;
};

ThreadContexts& contexts() {
    thread_local ThreadContexts perThread;
    return perThread;
}

// An empty span may carry a null pointer, which some calls read as "keep the previous input".
const unsigned char kEmpty[1] = {0};
const unsigned char* dataOrEmpty(std::span<const std::uint8_t> bytes) {
    return bytes.data() != nullptr ? bytes.data() : kEmpty;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, N> out{};
    EVP_MD_CTX* ctx = contexts().md;
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, dataOrEmpty(data), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != N) {
        // Digests of in-memory bytes do not fail short of a broken library.
        logLine("libcrypto digest failed");
        std::abort();
    }
    return out;
}

int lastErrorCode() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    return code == 0 ? -1 : static_cast<int>(code & static_cast<unsigned long>(INT_MAX));
}

std::optional<Bytes> cbc(bool encrypt, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> iv, std::span<const std::uint8_t> input,
                         int* status) {
    if (status != nullptr) {
        *status = 0;
    }
    auto fail = [&](int code) -> std::optional<Bytes> {
        if (status != nullptr) {
            *status = code;
        }
        return std::nullopt;
    };
    if (key.size() != 32 || iv.size() != 16 ||
        input.size() > static_cast<std::size_t>(INT_MAX) - 32) {
        return fail(-1);
    }
    EVP_CIPHER_CTX* ctx = contexts().cipher;
    Bytes out(input.size() + 16);
    int written = 0;
    int finalWritten = 0;
    bool ok = EVP_CipherInit_ex2(ctx, algorithms().aes256cbc, key.data(), iv.data(),
                                 encrypt ? 1 : 0, nullptr) == 1 &&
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

Sha1Digest sha1(std::span<const std::uint8_t> data) {
    return digest<20>(algorithms().sha1, data);
}

Md5Digest md5(std::span<const std::uint8_t> data) {
    return digest<16>(algorithms().md5, data);
}

Sha1Digest hmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    Sha1Digest out{};
    EVP_MAC_CTX* ctx = contexts().hmacSha1;
    std::size_t length = 0;
    if (EVP_MAC_init(ctx, dataOrEmpty(key), key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx, dataOrEmpty(message), message.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1 || length != out.size()) {
        logLine("libcrypto HMAC failed");
        std::abort();
    }
    return out;
}

std::optional<Bytes> aes256CbcEncrypt(std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> iv,
                                      std::span<const std::uint8_t> plaintext, int* status) {
    return cbc(true, key, iv, plaintext, status);
}

std::optional<Bytes> aes256CbcDecrypt(std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> iv,
                                      std::span<const std::uint8_t> ciphertext) {
    if (ciphertext.empty() || ciphertext.size() % 16 != 0) {
        return std::nullopt;
    }
    return cbc(false, key, iv, ciphertext, nullptr);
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

std::string base64Encode(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return {};
    }
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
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

std::string toHex(std::span<const std::uint8_t> data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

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
