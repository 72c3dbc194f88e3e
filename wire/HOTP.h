#pragma once
// The HMAC-SHA1 one-time password of RFC 4226 with one difference: the HMAC message is the
// counter written as ASCII decimal text ("%d" of its low 32 bits read as signed), not the
// 8-byte big-endian counter.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/Crypto.h"
#include "wire/Word.h"

namespace zel {

class HOTP {
public:
    // Stores key and counter unchanged and numDigits clamped to 1..10. Computes nothing.
    static std::unique_ptr<HOTP> hotpWithKey(crypto::Bytes key, UWord counter,
                                             std::int32_t numDigits);

    // Computes the code from key, counter and numDigits into dec, replacing an earlier value.
    void computePassword();

    // Plain accessors; outside the class only the factory, computePassword and dec are used.
    const crypto::Bytes& key() const { return key_; }
    void setKey(crypto::Bytes key) { key_ = std::move(key); }
    UWord counter() const { return counter_; }
    void setCounter(UWord counter) { counter_ = counter; }
    std::int32_t numDigits() const { return numDigits_; }
    void setNumDigits(std::int32_t numDigits) { numDigits_ = numDigits; }
    // Exactly numDigits ASCII digits once computePassword has run; empty before.
    const std::string& dec() const { return dec_; }
    void setDec(std::string dec) { dec_ = std::move(dec); }

private:
    HOTP(crypto::Bytes key, UWord counter, std::int32_t numDigits);
    crypto::Bytes key_;
    UWord counter_;
    std::int32_t numDigits_;
    std::string dec_;
};

// The pieces of computePassword, for callers that want no object (the reference service) and
// for tests.
// The HMAC message: "%d" of the counter's low 32 bits read as signed ("27", "-1").
std::string hotpMessage(std::uint64_t counter);
// The dynamic truncation of RFC 4226 section 5.3: a 31-bit value.
std::uint32_t hotpTruncate(const crypto::Sha1Digest& hmac);
// The value mod 10^numDigits (10 digits: unreduced), zero-padded to numDigits characters;
// numDigits is clamped to 1..10 as the factory does.
std::string hotpDecimal(std::uint32_t truncated, std::int32_t numDigits);

}  // namespace zel
