#include "qt/GuiInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/Log.h"

namespace zel::qt {

namespace {

constexpr char kRaise[] = "raise\n";

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

enum class Asked { Raised, NoOne, AnotherUser };

// Asks the process on `path` to raise its window. A socket another user listens on (a shared
// XDG_RUNTIME_DIR) is not ours to obey: its owner would keep this app from starting.
Asked askToRaise(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Asked::NoOne;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return Asked::NoOne;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
        ::close(fd);
        return Asked::AnotherUser;
    }
    const bool asked =
        ::write(fd, kRaise, sizeof kRaise - 1) == static_cast<ssize_t>(sizeof kRaise - 1);
    if (asked) {
        // The first process closes once it has read the request.
        char c = 0;
        (void)::read(fd, &c, 1);
    }
    ::close(fd);
    return asked ? Asked::Raised : Asked::NoOne;
}

}  // namespace

std::string GuiInstance::socketPath(const std::filesystem::path& home) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return {};
    }
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(home, error);
    const std::size_t key = std::hash<std::string>{}((error ? home : canonical).string());
    char name[64];
    std::snprintf(name, sizeof name, "zeltoken-gui-%016zx.sock", key);
    return (std::filesystem::path(runtime) / name).string();
}

GuiInstance::Role GuiInstance::claim(const std::filesystem::path& home,
                                     std::unique_ptr<GuiInstance>& owned) {
    const std::string path = socketPath(home);
    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        return Role::First;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return Role::First;
        }
        const mode_t before = ::umask(077);
        const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::umask(before);
        if (bound == 0 && ::listen(fd, 8) == 0) {
            owned.reset(new GuiInstance(fd, path));
            return Role::First;
        }
        const int why = errno;
        ::close(fd);
        if (why != EADDRINUSE) {
            logf("one instance: cannot listen on %s: %s", path.c_str(), std::strerror(why));
            return Role::First;
        }
        const Asked asked = askToRaise(address);
        if (asked == Asked::Raised) {
            return Role::Second;
        }
        if (asked == Asked::AnotherUser) {
            logf("one instance: %s is another user's socket; this app runs alone", path.c_str());
            return Role::First;
        }
        // Left by a process that is gone: take it over.
        ::unlink(path.c_str());
    }
    return Role::First;
}

GuiInstance::~GuiInstance() {
    delete notifier_;
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

void GuiInstance::listen(std::function<void()> raise) {
    raise_ = std::move(raise);
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { accept(); });
}

void GuiInstance::accept() {
    for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        // One short line from a process of the same user (the socket is 0600 in a 0700 folder);
        // anything else is ignored.
        char buffer[16] = {};
        pollfd ready{client, POLLIN, 0};
        const ssize_t got =
            ::poll(&ready, 1, 500) == 1 ? ::read(client, buffer, sizeof buffer - 1) : -1;
        ::close(client);
        if (got > 0 && std::strncmp(buffer, kRaise, sizeof kRaise - 1) == 0 && raise_) {
            logLine("one instance: a second launch asked for the window");
            raise_();
        }
    }
}

}  // namespace zel::qt
