#pragma once
#include <string>

namespace zel::MyMD5 {
// MD5 (RFC 1321) of the text's UTF-8 bytes up to the first zero byte, as 32 lowercase hex digits.
std::string md5(const std::string& text);
}  // namespace zel::MyMD5
