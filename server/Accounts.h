#pragma once
// The accounts of the relying parties: a user name that a login server knows, mapped to the phone
// of a binding, so that a login server can ask for a verification by the name it holds.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"
#include "server/store/Store.h"

namespace zel::server {

inline constexpr std::size_t kUserNameMaxBytes = 256;

// 1 to kUserNameMaxBytes bytes of UTF-8 without control characters.
bool isUserName(std::string_view text);

// An account of `user` for `phone` (any spelling: its key is kept beside it); an error naming
// what is wrong with either.
Result<Account> makeAccount(std::string_view user, std::string_view phone,
                            std::string_view countryCode);

// The accounts of an import file: one "USER PHONE" a line (the user name up to the first blank,
// the phone the rest, blanks around it dropped), blank lines and "#" comments skipped, a byte
// order mark at the start dropped. Any bad line (or a user named twice) makes the whole file an
// error that names the line's number.
Result<std::vector<Account>> parseAccounts(std::string_view text, std::string_view countryCode);

}  // namespace zel::server
