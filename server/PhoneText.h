#pragma once
// The phone number as it travels in a path, and as it may appear in a log line.
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace zel::server {

// The inverse of the client's path form: "$" back to "+", "-" back to "/", line breaks dropped,
// Base64 decoded, AES-256-CBC decrypted under the phone cipher key and IV (each copied into a
// zero-filled block of 32 and 16 bytes, as the client does). The plain text must be 1 to 64
// bytes of UTF-8 without control characters.
Result<std::string> decodePhonePath(std::string_view pathForm, std::string_view cipherKey,
                                    std::string_view cipherIv);

// Valid UTF-8 (shortest forms, no surrogates) without control characters (C0, DEL, C1).
bool isPlainText(std::string_view text);

// The key of a phone number for its limits and lockout: the text in Unicode NFKC, its decimal
// digits only, and a leading `countryCode` (itself optionally after "00") dropped when at least
// seven digits remain. "+86 138-1234-5678", "tel:8613812345678" and full-width digits all give
// "13812345678". Empty when the text holds no digit.
std::string canonicalPhone(std::string_view phone, std::string_view countryCode);

// Loads the Unicode data canonicalPhone needs, once; false when ICU cannot give it. Called before
// the service's threads start, so that none of them pays for (or races on) the first load.
bool preparePhoneText();

// The phone number for a log line: the first three and the last four characters of a number
// of eight or more ("138****5678"), only the last two of a shorter one ("****78"), nothing of
// one of two characters or fewer.
std::string maskPhone(std::string_view phone);

}  // namespace zel::server
