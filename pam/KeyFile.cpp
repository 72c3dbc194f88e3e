/*
 * Reads the key from the first line of a file, after checking that file's type, mode, owner and
 * size on the open descriptor. The content goes through one bounded buffer, which is overwritten
 * on each way out once reading has begun. A refusal carries an empty key and a reason that names
 * the path.
 */
#include "pam/KeyFile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zel::pam {

namespace {

constexpr std::size_t kMaxFileBytes = 4096;
constexpr std::size_t kMaxKeyBytes = 256;

// Closes the descriptor on every return. A copy would close the same number twice, so keep one
// owner.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

KeyFileResult refused(const std::string& path, const std::string& why) {
    return KeyFileResult{false, {}, "key file " + path + ": " + why};
}

}  // namespace

KeyFileResult readKeyFile(const std::string& path, uid_t caller) {
    // O_NONBLOCK: a FIFO put where the file was must not hang the login; it is refused below.
    const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) {
        // Saved first, because later calls may change errno.
        const int error = errno;
        char buffer[128];
        return refused(path, strerror_r(error, buffer, sizeof buffer));
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
        return refused(path, "cannot be examined");
    }
    if (!S_ISREG(st.st_mode)) {
        return refused(path, "is not a regular file");
    }
    // Any group or other bit refuses: 0640 leaves 0040, while 0600 and 0400 leave nothing.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return refused(path, "its group or others may use it (chmod 600)");
    }
    if (st.st_uid != 0 && st.st_uid != caller) {
        return refused(path, "is owned by neither root nor the calling user");
    }
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
        return refused(path, "is larger than 4 KiB");
    }
    // One byte over the limit, so that 4096 bytes pass and a file that grew after fstat shows
    // itself by filling the buffer.
    std::string text(kMaxFileBytes + 1, '\0');
    std::size_t got = 0;
    // A read may give less than asked for, so it goes on until the end of the file or a full
    // buffer.
    while (got < text.size()) {
        const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            explicit_bzero(text.data(), text.size());
            return refused(path, "cannot be read");
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    KeyFileResult result;
    if (got > kMaxFileBytes) {
        explicit_bzero(text.data(), text.size());
        return refused(path, "is larger than 4 KiB");
    }
    std::size_t end = 0;
    while (end < got && text[end] != '\n') {
        ++end;
    }
    // One carriage return is dropped, so "abc\r\n" gives "abc"; a file without a newline ends at
    // its last byte.
    if (end > 0 && text[end - 1] == '\r') {
        --end;
    }
    bool printable = end > 0 && end <= kMaxKeyBytes;
    for (std::size_t i = 0; printable && i < end; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        printable = byte > 0x20 && byte < 0x7F;
    }
    if (printable) {
        result.ok = true;
        // The key leaves as a copy of its own, which the caller has to wipe.
        result.key.assign(text.data(), end);
    } else {
        result.error = "key file " + path +
                       ": the first line must be 1 to 256 printable characters without blanks";
    }
    explicit_bzero(text.data(), text.size());
    return result;
}

}  // namespace zel::pam
