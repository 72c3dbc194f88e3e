#pragma once
// The encrypted phone number as it travels in a request path: the phone cipher's Base64 text
// with the two characters a path would change replaced.
#include <string>
#include <string_view>

namespace zel {

// "+" as "$" and "/" as "-"; everything else (line breaks included) unchanged.
std::string phonePathForm(std::string base64);

// The inverse for the receiving side: "$" back to "+", "-" back to "/", line breaks dropped.
std::string base64FromPhonePath(std::string_view pathForm);

}  // namespace zel
