// Every system call on the write path of the preferences and the file credential store, made to
// fail in turn: the old file stays byte for byte (or, once the rename is done, the new one is
// complete), the failure is reported and logged, no temporary file is left, and the next write
// succeeds. The calls are interposed in this executable: its own definitions of open, read,
// write, fsync, close, rename and mkdir take the place of the C library's for the code linked
// into it, and pass through to the real ones unless a fault is armed.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/TokenStore.h"
#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

enum class Call {
    None,
    OpenRead,
    OpenCreate,
    OpenFolder,
    Read,
    Write,
    Fsync,
    Close,
    Link,
    Rename,
    Mkdir
};

// The armed fault: the `skip`+1-th call of `call` on a path under `under` fails with `error`.
struct Fault {
    std::mutex mutex;
    Call call = Call::None;
    int skip = 0;
    int error = 0;
    int hits = 0;
    std::string under;
    std::set<int> fds;  // descriptors opened under `under`
};

Fault& fault() {
    static Fault* f = new Fault;  // never destroyed: calls come until the process ends
    return *f;
}

template <typename F>
F realCall(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool underWatch(const char* path) {
    Fault& f = fault();
    return path != nullptr && !f.under.empty() && std::strstr(path, f.under.c_str()) != nullptr;
}

bool fdWatched(int fd) {
    return fault().fds.count(fd) != 0;
}

// True (with errno set) when this call is the one to fail.
bool failNow(Call call, bool watched) {
    Fault& f = fault();
    if (f.call != call || !watched) {
        return false;
    }
    if (f.skip-- > 0) {
        return false;
    }
    f.call = Call::None;
    ++f.hits;
    errno = f.error;
    return true;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned int));
        va_end(args);
    }
    static auto real = realCall<int (*)(const char*, int, ...)>("open");
    Fault& f = fault();
    std::unique_lock<std::mutex> lock(f.mutex);
    const bool watched = underWatch(path);
    // O_TMPFILE includes the O_DIRECTORY bit: test for it first.
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const Call kind = creates                      ? Call::OpenCreate
                      : (flags & O_DIRECTORY) != 0 ? Call::OpenFolder
                                                   : Call::OpenRead;
    if (failNow(kind, watched)) {
        return -1;
    }
    lock.unlock();
    const int fd = real(path, flags, mode);
    if (fd >= 0 && watched) {
        lock.lock();
        f.fds.insert(fd);
    }
    return fd;
}

ssize_t read(int fd, void* buffer, size_t size) {
    static auto real = realCall<ssize_t (*)(int, void*, size_t)>("read");
    {
        std::lock_guard<std::mutex> lock(fault().mutex);
        if (failNow(Call::Read, fdWatched(fd))) {
            return -1;
        }
    }
    return real(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    static auto real = realCall<ssize_t (*)(int, const void*, size_t)>("write");
    {
        std::lock_guard<std::mutex> lock(fault().mutex);
        if (failNow(Call::Write, fdWatched(fd))) {
            return -1;
        }
    }
    return real(fd, buffer, size);
}

int fsync(int fd) {
    static auto real = realCall<int (*)(int)>("fsync");
    {
        std::lock_guard<std::mutex> lock(fault().mutex);
        if (failNow(Call::Fsync, fdWatched(fd))) {
            return -1;
        }
    }
    return real(fd);
}

int close(int fd) {
    static auto real = realCall<int (*)(int)>("close");
    bool fail = false;
    {
        std::lock_guard<std::mutex> lock(fault().mutex);
        fail = failNow(Call::Close, fdWatched(fd));
        fault().fds.erase(fd);
    }
    if (fail) {
        // As on Linux: the descriptor is gone even when close reports an error.
        const int saved = errno;
        real(fd);
        errno = saved;
        return -1;
    }
    return real(fd);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
    static auto real = realCall<int (*)(int, const char*, int, const char*, int)>("linkat");
    {
        std::lock_guard<std::mutex> lock(fault().mutex);
        if (failNow(Call::Link, underWatch(to))) {
            return -1;
        }
    }
    return real(fromDir, from, toDir, to, flags);
}

int rename(const char* from, const char* to) noexcept {
    static auto real = realCall<int (*)(const char*, const char*)>("rename");
    {
        std::lock_guard<std::mutex> lock(fault().mutex);
        if (failNow(Call::Rename, underWatch(to))) {
            return -1;
        }
    }
    return real(from, to);
}

int mkdir(const char* path, mode_t mode) noexcept {
    static auto real = realCall<int (*)(const char*, mode_t)>("mkdir");
    {
        std::lock_guard<std::mutex> lock(fault().mutex);
        if (failNow(Call::Mkdir, underWatch(path))) {
            return -1;
        }
    }
    return real(path, mode);
}

}  // extern "C"

namespace zel {
namespace {

void arm(Call call, int skip, int error, const std::string& under) {
    std::lock_guard<std::mutex> lock(fault().mutex);
    fault().call = call;
    fault().skip = skip;
    fault().error = error;
    fault().hits = 0;
    fault().under = under;
}

int disarm() {
    std::lock_guard<std::mutex> lock(fault().mutex);
    fault().call = Call::None;
    fault().under.clear();
    return fault().hits;
}

// What the failed write leaves in place.
enum class Leaves { OldFile, NewFile };

struct FaultCase {
    const char* name;
    Call call;
    int skip;  // how many matching calls succeed first
    int error;
    Leaves leaves;
    Errc code;                   // the kind of failure the write reports
    bool folderMissing = false;  // the write has to create the token home first
};

// Every system call of a replace, in the order a write makes them (after the read of the
// current file): the temporary file's open (unnamed), write, fsync, its naming and close, the
// rename, then the folder's open and fsync.
const FaultCase kCases[] = {
    {"ReadOpen", Call::OpenRead, 0, EACCES, Leaves::OldFile, Errc::PermissionDenied},
    {"Read", Call::Read, 0, EIO, Leaves::OldFile, Errc::FileIo},
    {"MkdirOfHome", Call::Mkdir, 0, EACCES, Leaves::OldFile, Errc::PermissionDenied, true},
    {"CreateTemporary", Call::OpenCreate, 0, ENOSPC, Leaves::OldFile, Errc::FileIo},
    {"WriteTemporary", Call::Write, 0, ENOSPC, Leaves::OldFile, Errc::FileIo},
    {"FsyncTemporary", Call::Fsync, 0, EIO, Leaves::OldFile, Errc::FileIo},
    {"NameTemporary", Call::Link, 0, ENOSPC, Leaves::OldFile, Errc::FileIo},
    // The read's close comes first.
    {"CloseTemporary", Call::Close, 1, EIO, Leaves::OldFile, Errc::FileIo},
    {"Rename", Call::Rename, 0, EIO, Leaves::OldFile, Errc::FileIo},
    {"OpenFolder", Call::OpenFolder, 0, EMFILE, Leaves::NewFile, Errc::NotDurable},
    {"FsyncFolder", Call::Fsync, 1, EIO, Leaves::NewFile, Errc::NotDurable},
};

// A file store under test: how to write the value and the file it lives in.
struct Backend {
    const char* name;
    const char* file;
    const char* oldContent;
    std::function<Status(const std::filesystem::path&, const std::string&)> write;
    std::function<std::string(const std::filesystem::path&)> read;
};

const Backend kBackends[] = {
    {"Preferences", "preferences.json", "{\"sn\":\"13800138000\",\"time\":-60}\n",
     [](const std::filesystem::path& file, const std::string& value) {
         return JsonFilePreferences(file).setString("sn", value);
     },
     [](const std::filesystem::path& file) {
         return JsonFilePreferences(file).getString("sn").value_or("<none>");
     }},
    {"Credentials", "credentials.json", "{\"secr\":\"135790\"}\n",
     [](const std::filesystem::path& file, const std::string& value) {
         return FileCredentialStore(file).store("secr", value);
     },
     [](const std::filesystem::path& file) {
         auto found = FileCredentialStore(file).find("secr");
         return found && found.value() ? *found.value() : std::string("<none>");
     }},
};

using Param = std::tuple<Backend, FaultCase>;

void PrintTo(const Backend& b, std::ostream* os) {
    *os << b.name;
}
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FileIoFaultTest : public ::testing::TestWithParam<Param> {};

int countTemporaries(const std::filesystem::path& folder) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        n += entry.path().filename().string().find(".tmp-") != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST_P(FileIoFaultTest, FailedCallIsReportedAndLosesNothing) {
    const auto& [backend, c] = GetParam();
    test::TempDir top;
    const auto home = top.path() / "home";
    const auto file = home / backend.file;
    const std::string newValue = "new-value-7";
    std::string before;
    if (!c.folderMissing) {
        std::filesystem::create_directories(home);
        FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs(backend.oldContent, out);
        std::fclose(out);
        before = backend.oldContent;
    }

    test::LogCapture log;
    arm(c.call, c.skip, c.error, top.path().string());
    const Status written = backend.write(file, newValue);
    const int hits = disarm();
    ASSERT_EQ(hits, 1) << "the fault was not reached";

    EXPECT_FALSE(written.ok()) << "a failed " << c.name << " was reported as success";
    EXPECT_EQ(written.code(), c.code) << written.error();
    EXPECT_FALSE(log.lines().empty()) << "nothing was logged";
    EXPECT_TRUE(log.contains(backend.file) || log.contains(home.string()))
        << "the log line names neither the file nor its folder";
    EXPECT_TRUE(log.contains(std::strerror(c.error))) << "the log line does not say why";
    EXPECT_EQ(countTemporaries(home), 0);
    if (c.leaves == Leaves::OldFile) {
        if (c.folderMissing) {
            EXPECT_FALSE(std::filesystem::exists(file));
        } else {
            EXPECT_EQ(top.read("home/" + std::string(backend.file)), before);
        }
    } else {
        // The rename is done: the new content is complete, only its durability is unknown.
        EXPECT_EQ(backend.read(file), newValue);
    }
    // Nothing is in the way of the next write.
    ASSERT_TRUE(backend.write(file, "after-8").ok());
    EXPECT_EQ(backend.read(file), "after-8");
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FileIoFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kBackends),
                                            ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<Param>& p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::get<1>(p.param).name;
                         });

// Through the token store: a refused write of the binding is logged and the old binding stays.
TEST(FileIoFaultTokenStoreTest, RefusedWritesKeepTheOldBinding) {
    test::TempDir home;
    JsonFilePreferences prefs(home / "preferences.json");
    FileCredentialStore creds(home / "credentials.json");
    TokenStore store(prefs, creds);
    store.setBoundPhone("13800138000");
    store.setVerificationCode("135790");

    test::LogCapture log;
    arm(Call::Fsync, 0, EIO, home.path().string());
    store.setBoundPhone("13900139000");
    EXPECT_EQ(disarm(), 1);
    arm(Call::Rename, 0, ENOSPC, home.path().string());
    store.setVerificationCode("246802");
    EXPECT_EQ(disarm(), 1);

    EXPECT_EQ(store.boundPhone(), "13800138000");
    EXPECT_EQ(store.verificationCode(), "135790");
    EXPECT_TRUE(log.contains("token store: the phone number was not saved"));
    EXPECT_TRUE(log.contains("token store: the verification code was not saved"));
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("135790"), std::string::npos) << line;
        EXPECT_EQ(line.find("246802"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace zel
