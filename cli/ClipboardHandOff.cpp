#include "cli/ClipboardHandOff.h"

#include "platform/Locale.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zel::cli {

namespace {

// A variable set to the empty string counts as not set.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Beside this executable (the installed layout), else in the build tree.
std::filesystem::path helperPath() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    // When the link cannot be read, the search goes on with the build path, if one was compiled
    // in.
    if (!error) {
        const std::filesystem::path beside = self.parent_path() / "zeltoken-clip";
        if (::access(beside.c_str(), X_OK) == 0) {
            return beside;
        }
    }
#ifdef ZEL_CLIP_BUILD_PATH
    if (::access(ZEL_CLIP_BUILD_PATH, X_OK) == 0) {
        return ZEL_CLIP_BUILD_PATH;
    }
#endif
    return {};
}

// Marks a closed end with -1, so a second call, or a call after a failed pipe2, closes nothing
// twice.
void closeBoth(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
            ::close(fds[i]);
            fds[i] = -1;
        }
    }
}

// A program of PATH, or empty.
std::filesystem::path inPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return {};
}

// Reads `fd` into `out` until its end, until a line break when `oneLine`, or until `deadline`;
// at most 4 KiB are kept.
void readUntil(int fd, std::chrono::steady_clock::time_point deadline, bool oneLine,
               std::string& out) {
    while (!oneLine || out.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        if (out.size() < 4096) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

struct HelperRun {
    bool started = false;
    int status = -1;  // the exit status; -1 when it did not end by itself in time
    std::string out;
};

// A helper started with a pipe to its standard input and, when asked, one from its standard
// output; its standard error (and an output not asked for) goes to /dev/null.
struct SpawnedHelper {
    enum class Failure { None, Pipe, Spawn };
    Failure failure = Failure::None;
    pid_t pid = -1;
    int in = -1;   // the write end of its standard input
    int out = -1;  // the read end of its standard output, when captured
};

// Starts `args` (`args[0]` a path). `ownSession`: a session of its own, so that the
// terminal's hang-up or Ctrl-C does not end it.
SpawnedHelper spawnHelper(const std::vector<std::string>& args, bool ownSession, bool captureOut) {
    SpawnedHelper spawned;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || (captureOut && ::pipe2(out, O_CLOEXEC) != 0)) {
        closeBoth(in);
        closeBoth(out);
        spawned.failure = SpawnedHelper::Failure::Pipe;
        return spawned;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (captureOut) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownSession) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const bool started =
        ::posix_spawn(&spawned.pid, argv[0], &actions, &attributes, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    in[0] = -1;
    if (out[1] >= 0) {
        ::close(out[1]);
        out[1] = -1;
    }
    if (!started) {
        closeBoth(in);
        closeBoth(out);
        spawned.failure = SpawnedHelper::Failure::Spawn;
        return spawned;
    }
    spawned.in = in[1];
    spawned.out = out[0];
    return spawned;
}

// Runs `argv` with `input` on its standard input (never on its command line) and its standard
// error on /dev/null, collecting its standard output, for at most `limit`. A helper that starts
// a session of its own (`detach`) is not waited for.
HelperRun runHelper(const std::vector<std::string>& args, const std::string& input, bool detach,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    HelperRun run;
    const SpawnedHelper spawned = spawnHelper(args, detach, !detach);
    run.started = spawned.failure == SpawnedHelper::Failure::None;
    if (!run.started) {
        return run;
    }
    const pid_t pid = spawned.pid;
    int in[2] = {-1, spawned.in};
    int out[2] = {spawned.out, -1};
    const bool sent =
        ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    closeBoth(in);
    if (detach) {
        closeBoth(out);
        run.status = sent ? 0 : -1;
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    readUntil(out[0], deadline, false, run.out);
    closeBoth(out);
    int status = 0;
    for (int tries = 0; tries < 100; ++tries) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return run;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, &status, 0);
    return run;
}

// Under Wayland a client without a focused window cannot take the selection; wl-copy
// (wl-clipboard) can. The code goes to it through a pipe, is read back with wl-paste, and a
// detached shell clears it after `clearSeconds` if it still holds it (the code on the shell's
// standard input, never on a command line).
Status copyOnWayland(const std::string& code, int clearSeconds) {
    const std::filesystem::path copy = inPath("wl-copy");
    const std::filesystem::path paste = inPath("wl-paste");
    if (copy.empty() || paste.empty()) {
        return Status::failure(
            Errc::NotFound,
            i18n::tr(
                "--copy：Wayland 下没有 wl-copy 和 wl-paste（wl-clipboard 软件包）就无法复制"));
    }
    const HelperRun copied = runHelper({copy.string()}, code, false);
    if (!copied.started || copied.status != 0) {
        return Status::failure(Errc::HelperFailed, i18n::tr("--copy：wl-copy 未能占用剪贴板"));
    }
    const HelperRun back = runHelper({paste.string(), "--no-newline"}, "", false);
    if (back.status != 0 || back.out != code) {
        return Status::failure(Errc::HelperFailed,
                               i18n::tr("--copy：读回的剪贴板中没有这个密码（wl-paste）"));
    }
    if (clearSeconds > 0) {
        const std::string clear =
            "IFS= read -r code; sleep \"$1\"; "
            "[ \"$(\"$2\" --no-newline 2>/dev/null)\" = \"$code\" ] && \"$3\" --clear";
        (void)runHelper({"/bin/sh", "-c", clear, "sh", std::to_string(clearSeconds), paste.string(),
                         copy.string()},
                        code + "\n", true);
    }
    return Status::success();
}

}  // namespace

Status copyToClipboard(const std::string& code, int clearSeconds) {
    if (isSet("WAYLAND_DISPLAY")) {
        return copyOnWayland(code, clearSeconds);
    }
    if (!isSet("DISPLAY")) {
        return Status::failure(
            Errc::NoDisplay,
            i18n::tr("--copy 需要显示器（DISPLAY 和 WAYLAND_DISPLAY 都没有设置）"));
    }
    const std::filesystem::path helper = helperPath();
    if (helper.empty()) {
        return Status::failure(Errc::NotFound,
                               i18n::tr("--copy 需要 zeltoken 旁边的 zeltoken-clip，但它不在那里"));
    }
    const std::string program = helper.string();
    // A session of its own: the terminal's hang-up or Ctrl-C does not end the clear. The helper
    // outlives this command, so its diagnostics would land in the terminal later: /dev/null.
    const SpawnedHelper spawned =
        spawnHelper({program, "--clear-after=" + std::to_string(clearSeconds)}, true, true);
    if (spawned.failure == SpawnedHelper::Failure::Pipe) {
        return Status::failure(Errc::System, i18n::tr("--copy：无法建立到剪贴板助手的管道"));
    }
    if (spawned.failure == SpawnedHelper::Failure::Spawn) {
        return Status::failure(Errc::System, i18n::tr("--copy：剪贴板助手没有启动"));
    }
    int in[2] = {-1, spawned.in};
    int out[2] = {spawned.out, -1};
    const std::string line = code + "\n";
    const bool sent = ::write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    closeBoth(in);
    // Waits, bounded, for "ready": the helper holds the clipboard, or it ended without.
    std::string answer;
    if (sent) {
        readUntil(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(10), true,
                  answer);
    }
    closeBoth(out);
    if (answer != "ready\n") {
        return Status::failure(Errc::HelperFailed, i18n::tr("--copy：剪贴板助手未能占用剪贴板"));
    }
    // Read back by another client of the display, as a paste would: the helper's own view of
    // its clipboard proves nothing about what the display hands out.
    const HelperRun back = runHelper({program, "--print"}, "", false);
    if (back.status != 0 || back.out != code) {
        return Status::failure(Errc::HelperFailed, i18n::tr("--copy：读回的剪贴板中没有这个密码"));
    }
    return Status::success();
}

}  // namespace zel::cli
