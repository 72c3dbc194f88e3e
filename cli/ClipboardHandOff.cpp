/*
 * Starts the clipboard helper as a separate process and talks to it over two pipes: the code goes
 * to its standard input, and its answer comes back from its standard output. copyToClipboard
 * succeeds only when that answer is "ready" within ten seconds. The pipe ends are closed on the
 * failure paths as well as on success.
 */
#include "cli/ClipboardHandOff.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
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

}  // namespace

Status copyToClipboard(const std::string& code, int clearSeconds) {
    if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
        return Status::failure(Errc::NoDisplay,
                               "--copy needs a display (DISPLAY or WAYLAND_DISPLAY is not set)");
    }
    const std::filesystem::path helper = helperPath();
    if (helper.empty()) {
        return Status::failure(Errc::NotFound,
                               "--copy needs zeltoken-clip beside zeltoken, and it is not there");
    }
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec keeps the parent's ends out of the helper; if it inherited in[1], it would
    // never see the end of its input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        closeBoth(in);
        closeBoth(out);
        return Status::failure(Errc::System, "--copy: no pipe to the clipboard helper");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose close-on-exec, so descriptors 0 and 1 stay open in the helper.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The helper outlives this command; its diagnostics would land in the terminal later.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the terminal's hang-up or Ctrl-C does not end the clear.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const std::string program = helper.string();
    const std::string clearAfter = "--clear-after=" + std::to_string(clearSeconds);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                               const_cast<char*>(clearAfter.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    in[0] = -1;
    ::close(out[1]);
    // With the parent's copy of the write end gone, read returns 0 once the helper ends without an
    // answer; otherwise the wait would last until the deadline.
    out[1] = -1;
    if (spawned != 0) {
        closeBoth(in);
        closeBoth(out);
        return Status::failure(Errc::System, "--copy: the clipboard helper did not start");
    }
    const std::string line = code + "\n";
    // Six digits and the newline make 7 bytes. A short or failed write skips the wait and leaves
    // the answer empty, which ends in HelperFailed.
    const bool sent = ::write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    closeBoth(in);
    // Waits, bounded, for "ready": the helper holds the clipboard, or it ended without.
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent && answer.find('\n') == std::string::npos) {
        // Worked out anew each turn, so an interrupted poll or an answer in pieces does not extend
        // the ten seconds.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char buffer[64];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    closeBoth(out);
    // An empty, partial or longer answer fails; only this exact text counts.
    if (answer != "ready\n") {
        return Status::failure(Errc::HelperFailed,
                               "--copy: the clipboard helper could not take the clipboard");
    }
    return Status::success();
}

}  // namespace zel::cli
