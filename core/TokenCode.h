#pragma once
// The token's codes: the countdown of a step, the current and the next code, and the code of
// the stored token (the arithmetic itself is in wire/TokenCodeMath.h, shared with the service).
#include <cstdint>
#include <string>

#include "platform/Result.h"
#include "wire/TokenCodeMath.h"
#include "wire/Word.h"

namespace zel {

class Clock;
class TokenStore;

// Seconds until the code changes: 60 at the instant it changes, 1 in the last second of its
// step. The corrected time trunc(now) + offset - epoch decides, as it does for the code.
int secondsLeftInStep(double now, Word offset, std::int64_t epoch);

// The last seconds of a step in which the next step's code is shown beside the current one.
inline constexpr int kNextCodeSeconds = 10;
inline bool showsNextCode(int secondsLeft) {
    return secondsLeft <= kNextCodeSeconds;
}

// The code as the password screen shows it: one blank after each of its first six characters.
std::string spacedCode(const std::string& code);
// What the password screen shows in place of the code while the verification code cannot be
// read.
inline constexpr const char* kNoCodeShown = "------";
// The label before the next step's code in the last kNextCodeSeconds of a step.
inline constexpr const char* kNextCodeLabel = "下一个";

// One computation of the current code and of the code that follows it.
struct TokenCodes {
    std::string code;  // the current step's six digits
    std::string next;  // the six digits shown once the countdown runs out
    int secondsLeft = 60;
    std::int64_t step = 0;  // the step count `code` is computed from
};

// The current and the next code of `seed` at `now` with `offset`. `next` is the code at the
// instant the countdown reaches 60: for every corrected time from the token epoch on, the code
// of step + 1.
TokenCodes tokenCodesAt(const std::string& seed, Word offset, double now, std::int64_t epoch);

// The code the password screen shows now: the seed from the token store's phone number and
// verification code, the persisted clock offset, `clock`'s instant. A verification code that
// cannot be read counts as the empty text, as a missing one does (the store logs the failure).
std::string currentTokenCode(TokenStore& store, const Clock& clock, std::int64_t epoch);

// Both codes of the stored token, with the same failure as readTokenCode.
Result<TokenCodes> readTokenCodes(TokenStore& store, const Clock& clock, std::int64_t epoch);

// The same derivation, but a credential store that fails (with no legacy copy of the
// verification code to fall back on) is a failure instead of the code of an empty secret.
Result<std::string> readTokenCode(TokenStore& store, const Clock& clock, std::int64_t epoch);

}  // namespace zel
