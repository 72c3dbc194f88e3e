#pragma once
// Real network namespaces for the reachability tests: two namespaces joined by two veth pairs,
// documentation-range addresses only, removed again when the lab goes out of scope.
//
//   A (the monitor's side)                      B (the far side)
//   va1 198.51.100.1/25    <---- veth ---->     vb1 198.51.100.2/25
//   va2 198.51.100.129/25  <---- veth ---->     vb2 198.51.100.130/25
//   route 203.0.113.0/24 via 198.51.100.2 (va1)
//
// Nothing is ever sent: the monitor only asks the kernel for routes.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zel::test {

// A report is an event: tests wait for it, bounded only as a guard against a hang.
inline constexpr std::chrono::seconds kReportWait{20};

// Runs `ip args...`; true when it exits with 0. Its diagnostics go to the test's stderr.
inline bool runIp(const std::vector<std::string>& args) {
    std::vector<std::string> words{"ip"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An exclusive lock that every test process holds while it builds its lab. The first
// `ip netns add` on a machine makes /run/netns a mount point; two first adds at once can each
// bind-mount it, one over the other, and a namespace file made before the second mount is no
// longer seen. With the labs built one at a time, tests with labs of their own run side by side.
class NetnsAddLock {
public:
    NetnsAddLock() : fd_(::open(kPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~NetnsAddLock() {
        if (fd_ >= 0) {
            ::close(fd_);  // releases the lock
        }
    }
    NetnsAddLock(const NetnsAddLock&) = delete;
    NetnsAddLock& operator=(const NetnsAddLock&) = delete;

private:
    static constexpr const char* kPath = "/run/lock/zeltoken-netns-add.lock";
    int fd_;
};

class NetnsLab {
public:
    // A ready lab, or nullptr with `why` set when namespaces cannot be made here.
    static std::unique_ptr<NetnsLab> create(std::string& why) {
        if (::geteuid() != 0) {
            why = "network namespaces need root (CAP_SYS_ADMIN, CAP_NET_ADMIN); run as root";
            return nullptr;
        }
        static std::atomic<int> serial{0};
        std::string tag = std::to_string(::getpid()) + "-" + std::to_string(serial++);
        std::unique_ptr<NetnsLab> lab(new NetnsLab("zelA-" + tag, "zelB-" + tag));
        NetnsAddLock adding;
        if (!runIp({"netns", "add", lab->a_})) {
            why = "`ip netns add` failed: cannot create network namespaces here";
            return nullptr;
        }
        lab->haveA_ = true;
        if (!runIp({"netns", "add", lab->b_})) {
            why = "`ip netns add` failed for the second namespace";
            return nullptr;
        }
        lab->haveB_ = true;
        const std::vector<std::vector<std::string>> steps = {
            {"link", "add", "va1", "netns", lab->a_, "type", "veth", "peer", "name", "vb1", "netns",
             lab->b_},
            {"link", "add", "va2", "netns", lab->a_, "type", "veth", "peer", "name", "vb2", "netns",
             lab->b_},
            {"-n", lab->a_, "addr", "add", "198.51.100.1/25", "dev", "va1"},
            {"-n", lab->a_, "addr", "add", "198.51.100.129/25", "dev", "va2"},
            {"-n", lab->b_, "addr", "add", "198.51.100.2/25", "dev", "vb1"},
            {"-n", lab->b_, "addr", "add", "198.51.100.130/25", "dev", "vb2"},
            {"-n", lab->a_, "link", "set", "lo", "up"},
            {"-n", lab->b_, "link", "set", "lo", "up"},
            {"-n", lab->b_, "link", "set", "vb1", "up"},
            {"-n", lab->b_, "link", "set", "vb2", "up"},
            {"-n", lab->a_, "link", "set", "va1", "up"},
            {"-n", lab->a_, "link", "set", "va2", "up"},
            {"-n", lab->a_, "route", "add", "203.0.113.0/24", "via", "198.51.100.2"},
        };
        for (const auto& step : steps) {
            if (!runIp(step)) {
                why = "building the namespaces failed at `ip";
                for (const auto& w : step) {
                    why += " " + w;
                }
                why += "`";
                return nullptr;
            }
        }
        return lab;
    }

    ~NetnsLab() {
        removeB();
        if (haveA_) {
            runIp({"netns", "del", a_});
        }
    }
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    const std::string& a() const { return a_; }

    // `ip -n A args...`
    bool inA(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-n", a_});
        return runIp(args);
    }

    // Deletes B and with it both veth pairs: every route of A but its own goes away.
    void removeB() {
        if (haveB_) {
            runIp({"netns", "del", b_});
            haveB_ = false;
        }
    }

    // Runs `work` on a new thread that has joined namespace A; the threads it starts (a
    // monitor's) inherit the namespace. With `hostsFile`, that thread also gets a private mount
    // namespace in which the file stands for /etc/hosts. False when joining failed.
    bool runInA(const std::function<void()>& work, const std::string& hostsFile = {}) const {
        bool joined = false;
        std::thread worker([&] {
            int fd = ::open(("/run/netns/" + a_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return;
            }
            int rc = ::setns(fd, CLONE_NEWNET);
            ::close(fd);
            if (rc != 0) {
                return;
            }
            if (!hostsFile.empty()) {
                if (::unshare(CLONE_NEWNS) != 0 ||
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
                    return;
                }
            }
            joined = true;
            work();
        });
        worker.join();
        return joined;
    }

private:
    NetnsLab(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {}

    std::string a_;
    std::string b_;
    bool haveA_ = false;
    bool haveB_ = false;
};

// What the callbacks of the monitors under test saw, in order. Shared with the monitors, which
// outlive every test.
class ReportRecorder {
public:
    struct Report {
        int monitor;
        bool reachable;
    };

    void record(int monitor, bool reachable) {
        {
            std::lock_guard lock(mutex_);
            reports_.push_back({monitor, reachable});
        }
        changed_.notify_all();
    }

    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    // Waits until `count` reports have arrived; false after kReportWait.
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kReportWait, [&] { return reports_.size() >= count; });
    }

    // Waits until the last report of each of `monitors` monitors says unreachable (a lab being
    // torn down quiets its monitors this way before the next test starts).
    bool waitAllUnreachable(int monitors) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kReportWait, [&] {
            for (int m = 0; m < monitors; ++m) {
                std::optional<bool> last;
                for (const auto& r : reports_) {
                    if (r.monitor == m) {
                        last = r.reachable;
                    }
                }
                if (!last || *last) {
                    return false;
                }
            }
            return true;
        });
    }

    // The verdicts of one monitor, in order.
    std::vector<bool> verdicts(int monitor) const {
        std::lock_guard lock(mutex_);
        std::vector<bool> out;
        for (const auto& r : reports_) {
            if (r.monitor == monitor) {
                out.push_back(r.reachable);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

}  // namespace zel::test
