/*
 * Starts a dbus-daemon on a socket of its own and learns its address through a pipe. The
 * constructor writes the configuration, spawns the daemon with the pipe's write end as descriptor
 * 3, and reads until a full line arrives. A failure on the way leaves the address empty; the
 * destructor ends whatever process was started, address or not.
 */
#include "tests/support/PrivateBus.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

extern char** environ;

namespace zel::test {

PrivateBus::PrivateBus(const std::filesystem::path& folder,
                       const std::filesystem::path& serviceDir) {
    const std::filesystem::path config = folder / "bus.conf";
    {
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n"
            << "  <listen>unix:path=" << (folder / "bus").string() << "</listen>\n"
            << "  <auth>EXTERNAL</auth>\n";
        if (!serviceDir.empty()) {
            out << "  <servicedir>" << serviceDir.string() << "</servicedir>\n";
        }
        out << "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
               "  </policy>\n</busconfig>\n";
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Close the read end first: it may itself be descriptor 3.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::string configArg = "--config-file=" + config.string();
    // With --nofork the spawned process stays the daemon itself, so pid_ is the one to signal and
    // wait for.
    std::vector<std::string> args = {"dbus-daemon", configArg, "--nofork", "--print-address=3"};
    std::vector<char*> argv;
    for (auto& a : args) {
        // These pointers lead into the strings of args, which must stay unchanged until the spawn.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return;
    }
    pid_ = pid;
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    // The address may come in pieces, so reading goes on until a newline. Each wait lasts at most
    // 10 seconds, and the end of the pipe stops the loop early.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        char buffer[256];
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    auto end = line.find('\n');
    // A line cut off before its newline is not taken as an address.
    if (end != std::string::npos) {
        address_ = line.substr(0, end);
    }
}

PrivateBus::~PrivateBus() {
    // The test also keeps -1 away from kill, where it would mean every process the caller may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

}  // namespace zel::test
