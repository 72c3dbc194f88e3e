// Known answers for the libcrypto wrapper. Each table names its source.
#include "platform/Crypto.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zel::crypto {
namespace {

// Known inputs go through the digest, HMAC, cipher and encoding functions, and the results are
// compared as hex or base64 with published values or with those of another tool. Small helpers
// turn hex, repeated bytes and text into the byte vectors that the tables hold. Beyond the right
// answers, the tests check that refused input gives an error or an empty result, that one call
// leaves nothing behind for the next, and that threads do not disturb each other.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The parentheses matter: with braces the vector would be a list of two elements, the count and
// the byte.
Bytes repeat(std::uint8_t byte, std::size_t count) {
    return Bytes(count, byte);
}

// The input is a std::string and not a literal because one row builds its million letters at run
// time.
struct DigestRow {
    const char* name;
    std::string input;
    const char* hex;
};

// FIPS 180-2 appendix A (and the empty message, as published with it).
TEST(CryptoTest, Sha1KnownAnswers) {
    // The lengths are chosen around the 64-byte block. The 56-byte message leaves no room for the
    // padding bit and the 8-byte length (56 + 1 + 8 = 65), so a second block is needed. A million
    // letters fill exactly 15625 blocks, and the padding gets one of its own.
    const DigestRow rows[] = {
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(toHex(sha1(bytesOf(row.input))), row.hex) << row.name;
    }
}

// FIPS 180-2 appendix B (and the empty message, as published with it).
TEST(CryptoTest, Sha256KnownAnswers) {
    const DigestRow rows[] = {
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(toHex(sha256(bytesOf(row.input))), row.hex) << row.name;
    }
}

// RFC 1321 appendix A.5, the test suite.
TEST(CryptoTest, Md5KnownAnswers) {
    // The last two rows go past one block: 62 bytes leave too little room for the padding, and 80
    // bytes are longer than a block themselves.
    const DigestRow rows[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"digits",
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(toHex(md5(bytesOf(row.input))), row.hex) << row.name;
    }
}

// Key and message are byte vectors, since many rows use values that are not text.
struct HmacRow {
    const char* name;
    Bytes key;
    Bytes message;
    const char* hex;
};

// The length comes from the string_view, so the zero that ends a literal does not become part of
// the key or message.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// RFC 2202 section 3, test cases 1 to 7; the last two rows computed with python3 hmac.
TEST(CryptoTest, HmacSha1KnownAnswers) {
    // Cases 6 and 7 have 80-byte keys, longer than the 64-byte block, which HMAC first replaces by
    // their digest. An empty key is valid, but an empty vector may hand over a null pointer, and
    // libcrypto can take a null key to mean the one set before. The rows with empty keys therefore
    // follow case 7, whose key would change their result.
    const HmacRow rows[] = {
        {"rfc2202 case 1", repeat(0x0b, 20), text("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"rfc2202 case 2", text("Jefe"), text("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"rfc2202 case 3", repeat(0xaa, 20), repeat(0xdd, 50),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"rfc2202 case 4", fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"rfc2202 case 5", repeat(0x0c, 20), text("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {"rfc2202 case 6", repeat(0xaa, 80),
         text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"rfc2202 case 7", repeat(0xaa, 80),
         text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {"empty key and message", {}, {}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
        {"empty key", {}, text("The quick brown fox"), "9e093dd5cc7e80ca6b1a1d83aea4551bf6968dc7"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(toHex(hmacSha1(row.key, row.message)), row.hex) << row.name;
    }
    // A reused context must not keep the previous key: run the table again in reverse.
    for (auto it = std::rbegin(rows); it != std::rend(rows); ++it) {
        // In this direction case 7 comes right after an empty key, and not after case 6, which has
        // the same key as itself.
        EXPECT_EQ(toHex(hmacSha1(it->key, it->message)), it->hex) << it->name << " (again)";
    }
}

// RFC 4231 section 4, test cases 1, 2 and 6; the empty row computed with python3 hmac.
TEST(CryptoTest, HmacSha256KnownAnswers) {
    // The 131-byte key is again longer than the block, which is 64 bytes for SHA-256 too, so it is
    // hashed down to 32 bytes first.
    const HmacRow rows[] = {
        {"rfc4231 case 1", repeat(0x0b, 20), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"rfc4231 case 2", text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"rfc4231 case 6 (a key longer than a block)", repeat(0xaa, 131),
         text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"empty key and message",
         {},
         {},
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(toHex(hmacSha256(row.key, row.message)), row.hex) << row.name;
    }
}

// One token code's two steps; computed with python3 hashlib/hmac:
// k = sha1(b"sn=13800138000&secret_key=123456"); hmac(k, struct.pack(">Q", 12345), sha1).
TEST(CryptoTest, CodeStepsChain) {
    // The digest's 20 raw bytes are the key of the next step, not the 40 hex digits that the check
    // below prints.
    Sha1Digest key = sha1(bytesOf("sn=13800138000&secret_key=123456"));
    EXPECT_EQ(toHex(key), "5b77000162e0b19ebbc44554cae334c5c3d9a6c6");
    // The counter is eight bytes with the highest first: 0x30 * 256 + 0x39 = 48 * 256 + 57 =
    // 12345. The other byte order would give a different code.
    const std::uint8_t counter[8] = {0, 0, 0, 0, 0, 0, 0x30, 0x39};
    EXPECT_EQ(toHex(hmacSha1(key, counter)), "d4fc18369e96925e3dbe0877178cb8acc264f427");
}

TEST(CryptoTest, HmacFromManyThreadsStaysCorrect) {
    const Bytes key = text("Jefe");
    const Bytes message = text("what do ya want for nothing?");
    std::vector<std::thread> threads;
    // One slot for each thread, so no lock is needed: different elements of a vector of int may be
    // written at the same time. A vector of bool would not allow that, as it packs its elements
    // together.
    std::vector<int> wrong(8, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, t] {
            // Interleave with a different key on the same thread's context.
            for (int i = 0; i < 2000; ++i) {
                if (toHex(hmacSha1(key, message)) != "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79") {
                    ++wrong[t];
                }
                if (toHex(hmacSha1(repeat(0x0b, 20), text("Hi There"))) !=
                    "b617318655057264e28bc0b6fb378c8ef146be00") {
                    ++wrong[t];
                }
                if (toHex(sha1(bytesOf("abc"))) != "a9993e364706816aba3e25717850c26c9cd0d89d") {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The slots are read only after every join, when no thread can still write to them.
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    }
}

// Hex text for 32 key bytes and, below, 16 bytes of IV; fromHex turns it into bytes at each use.
const char kNistKey[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kNistIv[] = "000102030405060708090a0b0c0d0e0f";

// NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt), four blocks. With PKCS#7 a whole block of
// padding follows; its cipher block from:
//   xxd -r -p <<< "$PLAINTEXT" | openssl enc -aes-256-cbc -K $KEY -iv $IV | xxd -p
TEST(CryptoTest, Aes256CbcNistBlocks) {
    // 64 bytes, exactly four blocks, so the published ciphertext can be compared without its last
    // block being mixed with padding.
    const Bytes plaintext = fromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string nist =
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
    auto cipher = aes256CbcEncrypt(fromHex(kNistKey), fromHex(kNistIv), plaintext);
    ASSERT_TRUE(cipher.ok()) << cipher.error();
    EXPECT_EQ(cipher.code(), Errc::None);
    EXPECT_EQ(toHex(*cipher), nist + "3f461796d6b0d6b2e0c2a72b4d80e644");
    auto back = aes256CbcDecrypt(fromHex(kNistKey), fromHex(kNistIv), *cipher);
    ASSERT_TRUE(back.ok());
    // Decryption takes the padding away again: 80 bytes go in and 64 come out.
    EXPECT_EQ(*back, plaintext);
}

struct CbcRow {
    const char* name;
    std::string plaintext;
    const char* hex;
};

// Padding lengths, from: printf %s "$PLAINTEXT" | openssl enc -aes-256-cbc -K <NIST key>
// -iv <NIST iv> | xxd -p   (OpenSSL 3.0, PKCS#7 padding by default).
TEST(CryptoTest, Aes256CbcPaddingMatchesOpensslCommandLine) {
    // PKCS#7 always adds between 1 and 16 bytes. Fifteen characters get one, eleven get five, and
    // sixteen get a whole block, which is why that row has two blocks of output and the empty text
    // has one.
    const CbcRow rows[] = {
        {"empty", "", "7e9248e5d829ca7593f0c549db2f5b8c"},
        {"one byte", "a", "0ad0834b56f4b1cafb4ccdddd29ba721"},
        {"fifteen bytes", "abcdefghijklmno", "fb36dbd33e94ab6c1890d126e99e1a82"},
        {"sixteen bytes", "abcdefghijklmnop",
         "4101859a6f3039f560031c073d61c2d500ddfcc612c3a88f5cfd075af5958157"},
        {"phone number", "13800138000", "961b69a7db42f850b4ff7fd68df3dc36"},
    };
    for (const auto& row : rows) {
        auto cipher = aes256CbcEncrypt(fromHex(kNistKey), fromHex(kNistIv), bytesOf(row.plaintext));
        ASSERT_TRUE(cipher.ok()) << row.name;
        EXPECT_EQ(toHex(*cipher), row.hex) << row.name;
        auto back = aes256CbcDecrypt(fromHex(kNistKey), fromHex(kNistIv), *cipher);
        ASSERT_TRUE(back.ok()) << row.name;
        EXPECT_EQ(std::string(back->begin(), back->end()), row.plaintext) << row.name;
    }
}

// The development phone cipher values as ASCII key and IV; from:
// printf %s 13800138000 | openssl enc -aes-256-cbc -K $(printf %s "$KEY" | xxd -p -c 100)
//   -iv $(printf %s "$IV" | xxd -p -c 100) | base64
TEST(CryptoTest, AsciiKeyAndIvAsTheServiceUsesThem) {
    // The characters themselves are the 32 key bytes and 16 IV bytes; they are not decoded as hex
    // like the values in the tests above.
    auto cipher = aes256CbcEncrypt(bytesOf("zeltoken-dev-phone-cipher-key-32"),
                                   bytesOf("zeltoken-dev-iv!"), bytesOf("13800138000"));
    ASSERT_TRUE(cipher.ok());
    // Eleven digits are padded to one block of 16 bytes, which base64 writes as 24 characters, two
    // of them padding.
    EXPECT_EQ(base64Encode(*cipher), "c+ssWmb3DivXNm2ibcreLg==");
}

TEST(CryptoTest, Aes256CbcRejectsBadInput) {
    const Bytes key = fromHex(kNistKey);
    const Bytes iv = fromHex(kNistIv);
    // Each failure is CryptoFailed with a library code in its detail.
    const auto shortKey = aes256CbcEncrypt(Bytes(31, 1), iv, bytesOf("x"));
    EXPECT_EQ(shortKey.code(), Errc::CryptoFailed);
    EXPECT_EQ(shortKey.error(), "-1");
    const auto shortIv = aes256CbcEncrypt(key, Bytes(15, 1), bytesOf("x"));
    EXPECT_EQ(shortIv.code(), Errc::CryptoFailed);
    EXPECT_EQ(shortIv.error(), "-1");

    auto cipher = aes256CbcEncrypt(key, iv, bytesOf("phone"));
    ASSERT_TRUE(cipher.ok());
    // The five letters encrypt to one block, so this leaves 15 bytes.
    Bytes truncated(cipher->begin(), cipher->end() - 1);
    EXPECT_EQ(aes256CbcDecrypt(key, iv, truncated).code(), Errc::CryptoFailed)
        << "not whole blocks";
    // Even an empty text encrypts to 16 bytes, so an empty ciphertext cannot come from encryption.
    EXPECT_EQ(aes256CbcDecrypt(key, iv, Bytes{}).code(), Errc::CryptoFailed) << "empty";
    Bytes wrongKey = key;
    wrongKey[0] ^= 0x01;
    // A wrong key gives garbage padding almost always; this key's result is fixed.
    const auto badPadding = aes256CbcDecrypt(wrongKey, iv, *cipher);
    EXPECT_EQ(badPadding.code(), Errc::CryptoFailed) << "bad padding";
    // The library's own code, a number other than the argument check's.
    EXPECT_NE(badPadding.error(), "-1");
    // The detail is the library's code as decimal text, and stoll throws if it is anything else.
    // The codes are unsigned long, so the wider conversion is used.
    EXPECT_GT(std::stoll(badPadding.error()), 0);
    // The context is fine after a failure.
    auto again = aes256CbcDecrypt(key, iv, *cipher);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(std::string(again->begin(), again->end()), "phone");
}

// RFC 4648 section 10.
// Test case 16 of McGrew and Viega's GCM paper (AES-256, 96-bit IV, with AAD), confirmed with
// python3 cryptography's AESGCM.
TEST(CryptoTest, Aes256GcmKnownAnswerAndTamperRefusal) {
    const Bytes key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes iv = fromHex("cafebabefacedbaddecaf888");
    const Bytes aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const Bytes plain = fromHex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
        "49a6b525b16aedf5aa0de657ba637b39");
    // The sealed form is the 60 bytes of ciphertext, as long as the plaintext since GCM needs no
    // padding, followed by the 16-byte tag on the last line: 76 bytes. The IV is not part of it,
    // so whoever opens it must have kept the IV.
    const Bytes expected = fromHex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
        "56828838c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");
    const auto sealed = aes256GcmSeal(key, iv, aad, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, expected);
    EXPECT_EQ(aes256GcmOpen(key, iv, aad, *sealed), plain);

    // The changed byte lies in the ciphertext and not in the tag; opening must fail as a whole and
    // not return text with one wrong byte.
    Bytes flipped = *sealed;
    flipped.at(3) ^= 1;
    Bytes otherKey = key;
    otherKey.at(0) ^= 1;
    EXPECT_FALSE(aes256GcmOpen(key, iv, aad, flipped)) << "a changed byte";
    EXPECT_FALSE(aes256GcmOpen(otherKey, iv, aad, *sealed)) << "another key";
    // The additional data is neither encrypted nor stored in the result, but the tag covers it, so
    // the same sealed bytes do not open under a different context.
    EXPECT_FALSE(aes256GcmOpen(key, iv, bytesOf("other row"), *sealed)) << "another aad";
    EXPECT_FALSE(aes256GcmOpen(key, iv, aad, Bytes(15))) << "shorter than a tag";
    // Sixteen bytes are a valid AES key length, but not for this function: it refuses them and
    // does not switch to the 128-bit cipher.
    EXPECT_FALSE(aes256GcmSeal(Bytes(16), iv, aad, plain)) << "a 128-bit key";
    // Sealing nothing gives just the tag, and opening that gives an empty vector, which is a
    // success and differs from the empty result of a refusal.
    EXPECT_EQ(aes256GcmOpen(key, iv, {}, *aes256GcmSeal(key, iv, {}, {})), Bytes{});
}

TEST(CryptoTest, Base64Rfc4648Vectors) {
    // The rows go through each remainder of the length by three: one byte left over ends in two
    // padding signs, two bytes in one, and none in no padding.
    const std::pair<const char*, const char*> rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : rows) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded) << plain;
        auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain) << encoded;
    }
    // All 256 byte values, so the zero byte and both symbols of the alphabet, plus and slash, take
    // part. The length is 85 * 3 + 1, so the text also ends in padding.
    const Bytes all = [] {
        Bytes b;
        for (int i = 0; i < 256; ++i) {
            b.push_back(static_cast<std::uint8_t>(i));
        }
        return b;
    }();
    EXPECT_EQ(base64Decode(base64Encode(all)), std::optional<Bytes>(all));
}

TEST(CryptoTest, Base64RejectsWhatIsNotBase64) {
    // The decoder is strict: it refuses lengths that are not a multiple of four, too much padding,
    // padding at the start or in the middle, blanks, line ends, and the minus sign of the URL-safe
    // alphabet. Some decoders skip or accept several of these, so a looser replacement would fail
    // here.
    for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zm9v!A==", "Zm 9v", "Zg==Zg==", "Zm9$",
                            "Zm9-", "Zm9v\n", "=Zm9"}) {
        EXPECT_FALSE(base64Decode(bad).has_value()) << "'" << bad << "'";
    }
}

TEST(CryptoTest, ConstantTimeEquals) {
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    // One text is the start of the other, so comparing only the shorter length would call them
    // equal.
    EXPECT_FALSE(constantTimeEquals("abc", "ab"));
    EXPECT_FALSE(constantTimeEquals("", "a"));
    // With the explicit length the difference lies behind a zero byte, where a comparison of C
    // strings would already have stopped.
    EXPECT_FALSE(constantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(CryptoTest, RandomBytesFillsAndDiffers) {
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> b{};
    ASSERT_TRUE(randomBytes(a));
    ASSERT_TRUE(randomBytes(b));
    EXPECT_NE(a, b);  // equal with probability 2^-256
    // The check above passes if just one of the two arrays was filled; this one makes sure that
    // the first was written at all.
    EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
    // Nothing to fill counts as success, even though an empty span has a null pointer.
    EXPECT_TRUE(randomBytes(std::span<std::uint8_t>()));
}

TEST(CryptoTest, ToHexIsLowercaseHighNibbleFirst) {
    // 0x0f shows that a leading zero is kept, and 0xa0 that the high half comes first; swapped
    // halves would give f0 and 0a.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(toHex(bytes), "000fa0ff");
    EXPECT_EQ(toHex({}), "");
}

}  // namespace
}  // namespace zel::crypto
