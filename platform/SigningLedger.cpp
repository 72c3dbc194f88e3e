#include "platform/SigningLedger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zel {

namespace {

constexpr std::size_t kMaxStampBytes = 32;  // 2^64 has 20 digits

bool isStamp(const std::string& text) {
    return !text.empty() && text.size() <= 20 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

Status failed(const std::filesystem::path& file, const char* what) {
    return Status::failure(
        errno == EACCES || errno == EPERM ? Errc::PermissionDenied : Errc::FileIo,
        "the signing ledger " + file.filename().string() + ": " + what + ": " +
            std::strerror(errno));
}

// Closes the descriptor (which also drops its lock) on every path.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

Status MemorySigningLedger::record(const Choose& choose) {
    last_ = choose(last_);
    return Status::success();
}

Status FileSigningLedger::record(const Choose& choose) {
    Descriptor file;
    file.fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (file.fd < 0 && errno == ELOOP) {
        // A symbolic link where the ledger belongs: not ours to follow; start a file of our own.
        if (::unlink(file_.c_str()) != 0) {
            return failed(file_, "cannot remove a link");
        }
        file.fd =
            ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    }
    if (file.fd < 0) {
        return failed(file_, "cannot open");
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
        return failed(file_, "cannot read its status");
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return failed(file_, "not a regular file");
    }
    const auto deadline = std::chrono::steady_clock::now() + lockWait_;
    while (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return failed(file_, "cannot lock");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return failed(file_, "another process holds its lock");
        }
        ::usleep(10000);
    }
    char buffer[kMaxStampBytes + 1];
    const ssize_t n = ::pread(file.fd, buffer, kMaxStampBytes, 0);
    if (n < 0) {
        return failed(file_, "cannot read");
    }
    std::string text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    std::optional<std::string> last;
    if (isStamp(text)) {
        last = text;
    }
    const std::string next = choose(last) + "\n";
    if (::ftruncate(file.fd, 0) != 0) {
        return failed(file_, "cannot write");
    }
    if (::pwrite(file.fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size())) {
        return failed(file_, "cannot write");
    }
    return Status::success();
}

}  // namespace zel
