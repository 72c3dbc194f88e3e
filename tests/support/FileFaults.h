#pragma once
// Real file-system faults for tests of the stores, that work as root too (CI runs as root,
// where permission bits do not stop anything).
#include <sys/resource.h>

#include <functional>

namespace zel::test {

// Caps the size of any file this process writes (RLIMIT_FSIZE): a write past `bytes` fails
// with EFBIG, as on a full disk. SIGXFSZ is ignored meanwhile. Restores both at the end.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*savedHandler_)(int) = nullptr;
};

// Runs `body` in a child process without the right to read other users' files: as root the
// child becomes "nobody" (uid and gid 65534), otherwise it keeps the caller's identity (make
// the file unreadable with chmod first). Gives body's result, or -1 when the child died.
int runUnprivileged(const std::function<int()>& body);

}  // namespace zel::test
