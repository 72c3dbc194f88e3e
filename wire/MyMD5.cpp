#include "wire/MyMD5.h"

#include "platform/Crypto.h"

namespace zel::MyMD5 {

std::string md5(const std::string& text) {
    // The digest stops at the first zero byte, as a C string would.
    const std::string_view bytes(text.c_str());
    const crypto::Md5Digest digest = crypto::md5(crypto::bytesOf(bytes));
    return crypto::toHex(digest);
}

}  // namespace zel::MyMD5
