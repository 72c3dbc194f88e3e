#include "core/TokenCode.h"

#include "core/TokenStore.h"
#include "platform/Clock.h"

namespace zel {

namespace {

// 0..59 for any value, negative ones included (a floor, not C++'s truncating %).
std::int64_t floorMod60(std::int64_t value) {
    const std::int64_t r = value % kStepSeconds;
    return r < 0 ? r + kStepSeconds : r;
}

}  // namespace

int secondsLeftInStep(double now, Word offset, std::int64_t epoch) {
    // Each part is reduced on its own so that no offset or epoch, however large, overflows.
    const std::int64_t second =
        floorMod60(floorMod60(truncatedSeconds(now)) +
                   floorMod60(static_cast<std::int64_t>(offset)) - floorMod60(epoch));
    return static_cast<int>(kStepSeconds - second);
}

std::string spacedCode(const std::string& code) {
    std::string shown;
    for (std::size_t i = 0; i < 6 && i < code.size(); ++i) {
        shown += code[i];
        shown += ' ';
    }
    return shown;
}

TokenCodes tokenCodesAt(const std::string& seed, Word offset, double now, std::int64_t epoch) {
    TokenCodes codes;
    const Word step = stepCount<Word>(now, offset, epoch);
    codes.step = static_cast<std::int64_t>(step);
    codes.secondsLeft = secondsLeftInStep(now, offset, epoch);
    // The instant the countdown runs out, as a whole second: the fraction of `now` is dropped
    // first so that the sum lands exactly on the step's edge.
    const double edge =
        static_cast<double>(truncatedSeconds(now)) + static_cast<double>(codes.secondsLeft);
    const Word nextStep = stepCount<Word>(edge, offset, epoch);
    codes.code = tokenCodeForStep(seed, static_cast<std::uint64_t>(static_cast<UWord>(step)));
    codes.next = tokenCodeForStep(seed, static_cast<std::uint64_t>(static_cast<UWord>(nextStep)));
    return codes;
}

namespace {

std::string codeFromStore(TokenStore& store, const std::string& phone,
                          const std::string& verificationCode, const Clock& clock,
                          std::int64_t epoch) {
    const Word offset = store.clockOffset();
    return tokenCodeAt(makeTokenSeed(phone, verificationCode), offset, clock.now(), epoch);
}

}  // namespace

std::string currentTokenCode(TokenStore& store, const Clock& clock, std::int64_t epoch) {
    const std::string phone = store.boundPhone();
    const std::string code = store.verificationCode();
    return codeFromStore(store, phone, code, clock, epoch);
}

Result<std::string> readTokenCode(TokenStore& store, const Clock& clock, std::int64_t epoch) {
    const std::string phone = store.boundPhone();
    Result<std::string> code = store.readVerificationCode();
    if (!code) {
        return Result<std::string>::failure(code.code(), code.error());
    }
    return codeFromStore(store, phone, code.value(), clock, epoch);
}

Result<TokenCodes> readTokenCodes(TokenStore& store, const Clock& clock, std::int64_t epoch) {
    const std::string phone = store.boundPhone();
    Result<std::string> code = store.readVerificationCode();
    if (!code) {
        return Result<TokenCodes>::failure(code.code(), code.error());
    }
    const Word offset = store.clockOffset();
    return tokenCodesAt(makeTokenSeed(phone, code.value()), offset, clock.now(), epoch);
}

}  // namespace zel
