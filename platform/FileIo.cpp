/*
 * Reads whole files up to a size limit, replaces files in one step and moves files out of the way
 * without overwriting others. A replacement first makes the missing folders, then writes and syncs
 * a temporary file in the target's folder, renames it over the target and syncs the folder; that
 * order means a reader finds either the old content or the complete new one. JSON is serialised
 * before this path starts, so a text that cannot be encoded leaves the disk untouched. System call
 * failures become a kind through errnoKind and a text through errorText, taken from errno before a
 * later call can change it.
 */
#include "platform/FileIo.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/Log.h"

namespace zel::fileio {

namespace {

// Owns one descriptor and closes it on each return path; a negative value means there is none.
// Copying is deleted because a second owner would close the same number again, when it may already
// belong to another file.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller and leaves -1, so the destructor does not close it again.
    // replaceAtomically needs this to see the result of close itself.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the other 6.
// On false, errno still holds the write's error for the caller.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Eight characters out of 36; sizeof also counts the terminating null, hence the minus one. A name
// can still be taken, so callers create it exclusively and draw again on EEXIST.
std::string tempSuffix() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(kAlphabet[engine() % (sizeof kAlphabet - 1)]);
    }
    return out;
}

// Works upwards until it meets a folder that exists, then creates on the way back: for a/b/c with
// only a present, it makes b, then c. An empty path, the parent of a bare file name, counts as
// present.
Status ensureFolder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return Status::success();
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            return Status::failure(Errc::NotRegularFile, folder.string() + " is not a folder");
        }
        return Status::success();
    }
    if (errno != ENOENT) {
        const int error = errno;
        return Status::failure(errnoKind(error),
                               "cannot reach " + folder.string() + ": " + errorText(error));
    }
    // The root is its own parent; passing an empty path instead ends the recursion there.
    Status parent = ensureFolder(folder.parent_path() == folder ? std::filesystem::path()
                                                                : folder.parent_path());
    if (!parent) {
        return parent;
    }
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call. New folders are open to their owner alone.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        return Status::failure(errnoKind(error),
                               "cannot create " + folder.string() + ": " + errorText(error));
    }
    return Status::success();
}

}  // namespace

Errc errnoKind(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return Errc::PermissionDenied;
        case ENOENT:
        case ENOTDIR:
            return Errc::NotFound;
        default:
            return Errc::FileIo;
    }
}

std::string errorText(int error) {
    char buffer[256];
    // The returned pointer is used, not the buffer, since the GNU strerror_r may return a fixed
    // string and leave the buffer untouched.
    return std::string(strerror_r(error, buffer, sizeof buffer));
}

// Gives the complete content or a failure, never a part; an empty file gives an empty text. A file
// of exactly maxBytes is accepted.
Result<std::string> readWhole(const std::filesystem::path& file, ReadLimits limits) {
    using R = Result<std::string>;
    auto fail = [](int error) { return R::failure(errnoKind(error), errorText(error)); };
    const int noFollow = limits.followLinks ? 0 : O_NOFOLLOW;
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; both are then refused by the file type check
    // below. O_NOFOLLOW concerns the last path component only.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ELOOP && !limits.followLinks) {
            return R::failure(Errc::NotRegularFile, "it is a symbolic link, which is not followed");
        }
        return fail(error);
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read, even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        return fail(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return R::failure(Errc::NotRegularFile, "not a regular file");
    }
    auto tooLarge = [&] {
        return R::failure(Errc::TooLarge, "larger than " + std::to_string(limits.maxBytes) +
                                              " bytes; it was not read");
    };
    if (static_cast<std::uint64_t>(st.st_size) > limits.maxBytes) {
        return tooLarge();
    }
    // Straight into the text, sized for the file as it is now and a byte more (so that a file
    // that did not grow ends at the first short read); it may still grow while it is read.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        // For a 100-byte file the buffer starts at 101; once full, it grows by 4096 to 4197, and
        // later doubles when larger than that.
        if (used == text.size()) {
            text.resize(text.size() + std::max<std::size_t>(text.size(), 4096));
        }
        ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
        // The size from fstat is not enough: the file may have grown since, and files such as
        // those in /proc report 0.
        if (used > limits.maxBytes) {
            return tooLarge();
        }
    }
    text.resize(used);
    return text;
}

Status replaceAtomically(const std::filesystem::path& file, std::string_view content) {
    const std::filesystem::path folder = file.parent_path();
    Status made = ensureFolder(folder);
    if (!made) {
        return made;
    }
    // The content is written to an unnamed file first (O_TMPFILE): a writer killed before it
    // is done leaves nothing behind, where a named temporary file would stay in the folder
    // holding what was being written (a verification code, for the credential file). It gets
    // a name only once complete. Filesystems without O_TMPFILE get a named file from the start.
    const char* folderPath = folder.empty() ? "." : folder.c_str();
    int fdValue = ::open(folderPath, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // These three errors mean that the file system or kernel does not know O_TMPFILE, so the named
    // way below is tried; another error ends the call.
    if (fdValue < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        const int error = errno;
        return Status::failure(errnoKind(error), "cannot create a file in " + folder.string() +
                                                     ": " + errorText(error));
    }
    const bool unnamed = fdValue >= 0;
    std::filesystem::path temp;
    // The temporary name sits beside the target, as in settings.json.tmp-k3x9a0bq, because rename
    // cannot cross file systems.
    auto newTempName = [&] {
        temp = file;
        temp += ".tmp-" + tempSuffix();
    };
    for (int attempt = 0; attempt < 16 && fdValue < 0; ++attempt) {
        newTempName();
        // O_EXCL refuses an existing name, so another writer's file is never opened; EEXIST leads
        // to a new name, up to 16 times.
        fdValue = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fdValue < 0 && errno != EEXIST) {
            const int error = errno;
            return Status::failure(errnoKind(error), "cannot create a file in " + folder.string() +
                                                         ": " + errorText(error));
        }
    }
    if (fdValue < 0) {
        return Status::failure(Errc::FileIo,
                               "cannot create a temporary file in " + folder.string());
    }
    Fd fd(fdValue);
    // Removes the temporary name, if there is one, before reporting. The error comes in by value,
    // so unlink cannot change what is reported.
    auto fail = [&](const std::string& what, int error) {
        if (!temp.empty()) {
            ::unlink(temp.c_str());
        }
        return Status::failure(errnoKind(error),
                               what + " " + file.filename().string() + ": " + errorText(error));
    };
    if (!writeAll(fd.get(), content)) {
        return fail("cannot write", errno);
    }
    // The data must reach the disk before the rename, or a power cut could leave the target's name
    // on incomplete content.
    if (::fsync(fd.get()) != 0) {
        return fail("cannot sync", errno);
    }
    if (unnamed) {
        // Linking through the descriptor's /proc entry names the unnamed file; AT_SYMLINK_FOLLOW
        // is needed to link the file itself instead of that symbolic link.
        const std::string procPath = "/proc/self/fd/" + std::to_string(fd.get());
        int linked = -1;
        for (int attempt = 0; attempt < 16 && linked != 0; ++attempt) {
            newTempName();
            linked =
                ::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
            if (linked != 0 && errno != EEXIST) {
                const int error = errno;
                // The link was not made, so this name is not ours; clearing it keeps fail from
                // unlinking a file someone else may own.
                temp.clear();
                return fail("cannot name the new", error);
            }
        }
        if (linked != 0) {
            temp.clear();
            return fail("cannot name the new", EEXIST);
        }
    }
    // Closed by hand because some file systems report a delayed write error only here, while the
    // old target is still in place.
    if (::close(fd.release()) != 0) {
        return fail("cannot write", errno);
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        return fail("cannot replace", errno);
    }
    // The rename is durable only once the folder's entry is on disk.
    Fd dir(::open(folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // At this point the new content is already visible under the target's name, so NotDurable does
    // not mean that the old file was kept.
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        return Status::failure(
            Errc::NotDurable,
            "cannot sync the folder of " + file.filename().string() + ": " + errorText(errno));
    }
    return Status::success();
}

Status replaceWithJson(const std::filesystem::path& file, const nlohmann::json& object) {
    std::string text;
    try {
        // dump throws on a string that is not UTF-8, before a file is touched.
        text = object.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
        const std::string error =
            "cannot write " + file.filename().string() + ": a text is not valid UTF-8";
        logLine(error);
        return Status::failure(Errc::BadText, error);
    }
    Status written = replaceAtomically(file, text);
    if (!written) {
        logLine(written.error());
    }
    return written;
}

// Renames the file within its folder and returns the new name without the path. A second copy
// within the same second gets a suffix: a.json.corrupt-1000, then a.json.corrupt-1000-1.
Result<std::string> keepAside(const std::filesystem::path& file) {
    const std::string base = file.filename().string() + ".corrupt-" +
                             std::to_string(static_cast<long long>(::time(nullptr)));
    for (int n = 0; n < 1000; ++n) {
        std::string name = n == 0 ? base : base + "-" + std::to_string(n);
        std::filesystem::path target = file.parent_path() / name;
        // The kernel checks and renames in one step, so a copy kept earlier cannot be overwritten
        // between a check and the rename.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return name;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without RENAME_NOREPLACE: link + unlink never replaces either.
            if (::link(file.c_str(), target.c_str()) == 0) {
                ::unlink(file.c_str());
                return name;
            }
            if (errno == EEXIST) {
                continue;
            }
        }
        // Reports the error of the last call made: link's when the fallback was tried, otherwise
        // renameat2's.
        const int error = errno;
        return Result<std::string>::failure(
            errnoKind(error),
            "cannot keep " + file.filename().string() + " aside: " + errorText(error));
    }
    return Result<std::string>::failure(
        Errc::FileIo, "cannot keep " + file.filename().string() + " aside: too many kept copies");
}

}  // namespace zel::fileio
