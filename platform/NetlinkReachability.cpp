// The Linux reachability monitor. Each monitor owns an rtnetlink socket subscribed to link,
// address and route changes and one detached thread that stands for its serial queue. The thread
// computes the host's flags at start and after every burst of events, and reports when the flags
// or the chosen route changed. The kernel's tables are not mirrored: a link going down drops its
// IPv4 routes without a DELROUTE message, so every event means "ask again".
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/Log.h"
#include "platform/Reachability.h"

namespace zel {

namespace {

// Monitors run until the process ends and their threads are never joined. Once exit has begun
// (static objects such as the log sink are being destroyed) no report may start, and the exit
// handler waits for the reports already running. Both counters are trivially destructible, so
// they stay usable while the process tears down.
std::atomic<bool> gExiting{false};
std::atomic<int> gReportsRunning{0};
thread_local bool tInReport = false;
std::once_flag gGateArmedAtStart;
std::once_flag gGateArmedAfterReport;

void closeExitGate() {
    gExiting.store(true);
    // exit() called from inside a report must not wait for itself.
    const int own = tInReport ? 1 : 0;
    while (gReportsRunning.load() > own) {
        std::this_thread::yield();
    }
}

// Exit handlers run in reverse order of registration. Arming again after the first report puts
// the gate before the destructors of statics first used by that report (the log's).
void armExitGate() {
    std::atexit(closeExitGate);
}

// A monitor whose thread has no more to do stays as it is: the thread's stack keeps the monitor
// (and its reference to itself) reachable until the process ends. Its signals are blocked, so
// pause() never returns.
[[noreturn]] void parkForever() {
    for (;;) {
        ::pause();
    }
}

class ReportPass {
public:
    ReportPass() {
        gReportsRunning.fetch_add(1);
        open_ = !gExiting.load();
        tInReport = open_;
    }
    ~ReportPass() {
        tInReport = false;
        gReportsRunning.fetch_sub(1);
    }
    ReportPass(const ReportPass&) = delete;
    ReportPass& operator=(const ReportPass&) = delete;
    explicit operator bool() const { return open_; }

private:
    bool open_ = false;
};

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Names no resolver can ever accept are refused up front: the monitor would only ever say
// "unreachable". ':' and '%' admit IPv6 literals with a zone ("fe80::1%eth0"), '_' the names
// that hosts files carry.
bool acceptableHost(std::string_view host) {
    if (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    if (host.empty() || host.size() > 253) {
        return false;
    }
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        if (!isAsciiAlnum(c) && c != '-' && c != '_' && c != ':' && c != '%') {
            return false;
        }
        if (++label > 63) {
            return false;
        }
    }
    return label != 0;
}

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
    }
    return text;
}

// The address bytes of an IPv4 or IPv6 socket address, or an empty view.
std::basic_string_view<unsigned char> addressBytes(const sockaddr* address) {
    if (address == nullptr) {
        return {};
    }
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return {reinterpret_cast<const unsigned char*>(&in->sin_addr), sizeof in->sin_addr};
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return {reinterpret_cast<const unsigned char*>(&in6->sin6_addr), sizeof in6->sin6_addr};
    }
    return {};
}

bool sameAddress(const sockaddr* a, const sockaddr* b) {
    auto x = addressBytes(a);
    return !x.empty() && a->sa_family == b->sa_family && x == addressBytes(b);
}

bool sameSubnet(const sockaddr* destination, const sockaddr* local, const sockaddr* mask) {
    auto d = addressBytes(destination);
    auto l = addressBytes(local);
    auto m = addressBytes(mask);
    if (d.empty() || d.size() != l.size() || m.size() != d.size() ||
        destination->sa_family != local->sa_family) {
        return false;
    }
    for (std::size_t i = 0; i < d.size(); ++i) {
        if ((d[i] & m[i]) != (l[i] & m[i])) {
            return false;
        }
    }
    return true;
}

// What one evaluation saw. Two observations differ when the flags differ or the route moved
// (another address, source or interface), which is a change worth a report.
struct Observation {
    std::uint32_t flags = 0;
    std::string route;
    bool operator==(const Observation&) const = default;
};

void describeRoute(const sockaddr* destination, const sockaddr* source, Observation& out) {
    std::string device;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
        for (ifaddrs* it = interfaces; it != nullptr; it = it->ifa_next) {
            if (it->ifa_addr == nullptr) {
                continue;
            }
            if (sameAddress(it->ifa_addr, destination)) {
                out.flags |= kIsLocalAddress;
            }
            if (source != nullptr && device.empty() && sameAddress(it->ifa_addr, source)) {
                device = it->ifa_name;
                if (sameSubnet(destination, it->ifa_addr, it->ifa_netmask)) {
                    out.flags |= kIsDirect;
                }
            }
        }
        ::freeifaddrs(interfaces);
    }
    out.route = addressText(destination);
    if (source != nullptr) {
        out.route += " from " + addressText(source);
    }
    out.route += " dev " + device;
}

Observation observe(const std::string& host) {
    Observation result;
    if (!acceptableHost(host)) {
        return result;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // No AI_ADDRCONFIG: its answer would depend on the very addresses being watched.
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "80", &hints, &found) != 0) {
        return result;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        int probe = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (probe < 0) {
            continue;
        }
        // connect() of a UDP socket only looks up the route; nothing is sent.
        const bool routed = ::connect(probe, ai->ai_addr, ai->ai_addrlen) == 0;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        const bool named =
            routed && ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0;
        ::close(probe);
        if (!routed) {
            continue;
        }
        result.flags = kReachable;
        describeRoute(ai->ai_addr, named ? reinterpret_cast<const sockaddr*>(&local) : nullptr,
                      result);
        break;
    }
    return result;
}

int openEventSocket() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    // A larger buffer overflows later in a storm; an overflow is handled as an event anyway.
    int size = 1 << 18;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = static_cast<std::uint32_t>(RTMGRP_LINK) |
                        static_cast<std::uint32_t>(RTMGRP_IPV4_IFADDR) |
                        static_cast<std::uint32_t>(RTMGRP_IPV6_IFADDR) |
                        static_cast<std::uint32_t>(RTMGRP_IPV4_ROUTE) |
                        static_cast<std::uint32_t>(RTMGRP_IPV6_ROUTE);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class NetlinkMonitor final : public ReachabilityMonitor,
                             public std::enable_shared_from_this<NetlinkMonitor> {
public:
    explicit NetlinkMonitor(std::string host) : host_(std::move(host)) {}
    ~NetlinkMonitor() override {
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    NetlinkMonitor(const NetlinkMonitor&) = delete;
    NetlinkMonitor& operator=(const NetlinkMonitor&) = delete;

    // The thread reads the callbacks without a lock, so they are fixed once it runs.
    void setReachableCallback(Callback callback) override {
        if (!started_) {
            reachable_ = std::move(callback);
        }
    }
    void setUnreachableCallback(Callback callback) override {
        if (!started_) {
            unreachable_ = std::move(callback);
        }
    }

    bool start() override {
        if (started_) {
            return false;
        }
        // Subscribe before the first evaluation, so no change between the two goes unseen.
        socket_ = openEventSocket();
        if (socket_ < 0) {
            return false;
        }
        std::call_once(gGateArmedAtStart, armExitGate);
        allowCellular_ = allowCellular;
        self_ = shared_from_this();
        if (!spawnThread()) {
            ::close(socket_);
            socket_ = -1;
            // May destroy this monitor when the caller holds no reference: touch nothing after.
            std::shared_ptr<NetlinkMonitor> last = std::move(self_);
            return false;
        }
        started_ = true;
        return true;
    }

private:
    bool spawnThread() {
        // Signals of the process go to the application's threads, never to a monitor's.
        sigset_t all;
        sigset_t saved;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &saved);
        bool spawned = true;
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            spawned = false;
        }
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return spawned;
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "zel-reach");
        std::optional<Observation> last;
        for (;;) {
            Observation now = observe(host_);
            if (!last || now != *last) {
                last = now;
                if (!report(isReachableVerdict(now.flags, allowCellular_))) {
                    parkForever();  // the process is exiting
                }
            }
            if (!awaitEvents()) {
                {
                    ReportPass pass;
                    if (pass) {
                        logLine("reachability: netlink socket failed; monitor stopped");
                    }
                }
                parkForever();
            }
        }
    }

    // False once the process has begun to exit.
    bool report(bool reachable) {
        ReportPass pass;
        if (!pass) {
            return false;
        }
        const Callback& callback = reachable ? reachable_ : unreachable_;
        if (callback) {
            callback(*this);
        }
        std::call_once(gGateArmedAfterReport, armExitGate);
        return true;
    }

    // Blocks until the kernel sent at least one message, then drains the whole burst so that one
    // evaluation serves it. False when the socket is broken.
    bool awaitEvents() {
        for (;;) {
            pollfd wait{socket_, POLLIN, 0};
            if (::poll(&wait, 1, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            bool changed = false;
            for (;;) {
                char buffer[8192];
                sockaddr_nl from{};
                socklen_t length = sizeof from;
                ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0) {
                    // Only the kernel speaks for the tables.
                    changed = changed || from.nl_pid == 0;
                    continue;
                }
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0 && errno == ENOBUFS) {
                    changed = true;  // messages were lost: the tables did change
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                }
                return false;
            }
            if (changed) {
                return true;
            }
        }
    }

    const std::string host_;
    Callback reachable_;
    Callback unreachable_;
    bool allowCellular_ = true;
    bool started_ = false;
    int socket_ = -1;
    std::shared_ptr<NetlinkMonitor> self_;
};

class NetlinkBackend final : public ReachabilityBackend {
public:
    std::shared_ptr<ReachabilityMonitor> create(const std::string& host) override {
        if (!acceptableHost(host)) {
            return nullptr;
        }
        return std::make_shared<NetlinkMonitor>(host);
    }
};

}  // namespace

std::unique_ptr<ReachabilityBackend> makeNetlinkReachabilityBackend() {
    return std::make_unique<NetlinkBackend>();
}

std::uint32_t currentReachabilityFlags(const std::string& host) {
    return observe(host).flags;
}

}  // namespace zel
