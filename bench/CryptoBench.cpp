// The cost of one token code: SHA-1 of the token seed, then HMAC-SHA1 of the 8-byte counter.
// Goal: at most 3 microseconds per code on the development machine. BM_OneCodeOneShotEvp is the
// baseline of OpenSSL's one-shot calls, which fetch the algorithm and build a context each time.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <benchmark/benchmark.h>

#include "platform/Crypto.h"

namespace {

using namespace zel::crypto;

// At 37 bytes the seed and SHA-1's padding fit in one 64-byte block.
const std::string kSeed = "sn=+8613800138000&secret_key=12345678";  // about 40 bytes

// Fills from the last byte back, so the result is big-endian on any host: 28000000 is 0x01AB3F00
// and gives 00 00 00 00 01 AB 3F 00.
std::array<std::uint8_t, 8> counterBytes(std::uint64_t counter) {
    std::array<std::uint8_t, 8> out{};
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
        counter >>= 8;
    }
    return out;
}

// The low four bits of the last byte pick an offset from 0 to 15, so the four bytes read end at
// index 18 at the latest. With a last byte of 0x2c, bytes 12 to 15 are taken; if they are ff 00 00
// 01, the mask clears the top bit, leaving 0x7f000001 = 2130706433, and the code is 706433. The
// result is a number, so leading zeros are not kept.
std::uint32_t truncate(const Sha1Digest& mac) {
    std::size_t offset = mac[19] & 0x0f;
    std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                           (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                           (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                           static_cast<std::uint32_t>(mac[offset + 3]);
    return binary % 1000000;
}

void BM_Sha1Seed(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha1(bytesOf(kSeed)));
    }
}
BENCHMARK(BM_Sha1Seed);

void BM_HmacSha1Counter(benchmark::State& state) {
    // Hashed once outside the loop, leaving only the counter encoding and the HMAC in the timing.
    const Sha1Digest key = sha1(bytesOf(kSeed));
    std::uint64_t counter = 28000000;
    for (auto _ : state) {
        auto message = counterBytes(counter++);
        benchmark::DoNotOptimize(hmacSha1(key, message));
    }
}
BENCHMARK(BM_HmacSha1Counter);

void BM_OneCode(benchmark::State& state) {
    std::uint64_t counter = 28000000;
    for (auto _ : state) {
        // Derived again on each pass, because the seed hash is part of the cost of one code.
        const Sha1Digest key = sha1(bytesOf(kSeed));
        auto message = counterBytes(counter++);
        benchmark::DoNotOptimize(truncate(hmacSha1(key, message)));
    }
}
BENCHMARK(BM_OneCode);

void BM_OneCodeOneShotEvp(benchmark::State& state) {
    std::uint64_t counter = 28000000;
    for (auto _ : state) {
        unsigned char key[EVP_MAX_MD_SIZE];
        unsigned int keyLength = 0;
        EVP_Digest(kSeed.data(), kSeed.size(), key, &keyLength, EVP_sha1(), nullptr);
        auto message = counterBytes(counter++);
        Sha1Digest mac{};
        unsigned int macLength = 0;
        // The key length comes from EVP_Digest, 20 for SHA-1, not from the larger buffer; the MAC
        // lands in a Sha1Digest so that truncate is the same step as in BM_OneCode.
        HMAC(EVP_sha1(), key, static_cast<int>(keyLength), message.data(), message.size(),
             mac.data(), &macLength);
        benchmark::DoNotOptimize(truncate(mac));
    }
}
BENCHMARK(BM_OneCodeOneShotEvp);

// Each of the four threads runs this function with its own counter and key, sharing only the
// constant kSeed.
void BM_OneCodeFromManyThreads(benchmark::State& state) {
    std::uint64_t counter = 28000000;
    for (auto _ : state) {
        const Sha1Digest key = sha1(bytesOf(kSeed));
        auto message = counterBytes(counter++);
        benchmark::DoNotOptimize(truncate(hmacSha1(key, message)));
    }
}
BENCHMARK(BM_OneCodeFromManyThreads)->Threads(4);

void BM_Md5SigningInput(benchmark::State& state) {
    const std::string input =
        "zel-sign:2026-12-18 12:00:00http://127.0.0.1:8080/v2/Activation/"
        "c+ssWmb3DivXNm2ibcreLg==,123456/?device=ios&platform=ios";
    for (auto _ : state) {
        benchmark::DoNotOptimize(md5(bytesOf(input)));
    }
}
BENCHMARK(BM_Md5SigningInput);

void BM_Aes256CbcPhoneNumber(benchmark::State& state) {
    for (auto _ : state) {
        // AES-256 needs a 32-byte key and CBC a 16-byte IV, which are the exact lengths of these
        // two literals; changing either text must keep its length.
        benchmark::DoNotOptimize(aes256CbcEncrypt(bytesOf("zeltoken-dev-phone-cipher-key-32"),
                                                  bytesOf("zeltoken-dev-iv!"),
                                                  bytesOf("13800138000")));
    }
}
BENCHMARK(BM_Aes256CbcPhoneNumber);

}  // namespace
