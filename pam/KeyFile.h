#pragma once
// The relying party's Bearer key, read from its file. The file is checked on the descriptor
// that is read (fstat), so a swap between a check and the read cannot slip another file in.
#include <sys/types.h>

#include <string>

namespace zel::pam {

struct KeyFileResult {
    bool ok = false;
    std::string key;    // the key: the file's first line, without its line end
    std::string error;  // why there is none (names the file, never the key)
};

// Refuses a file that is not a regular file, that its group or others may read or write, that
// is owned by neither root nor `caller`, that is larger than 4 KiB, or whose first line is not
// 1 to 256 printable ASCII characters without a blank (what an Authorization header can carry).
KeyFileResult readKeyFile(const std::string& path, uid_t caller);

}  // namespace zel::pam
