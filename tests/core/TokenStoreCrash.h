#pragma once
// Kills a process that keeps replacing the binding through TokenStore, at many random moments,
// and checks what is left after each kill: every stored value is one complete value that was
// stored before or was being stored at the moment of the kill; nothing is torn or lost.
//
// The phone number ("sn", preferences) and the verification code ("secr", credential store)
// are two separate writes, phone first: after a kill between them the binding is the new phone
// with the old code. That is allowed here (and counted), since no store offers a write across
// the two.
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/TokenStore.h"
#include "platform/CredentialStore.h"
#include "platform/Preferences.h"

namespace zel::test {

// The n-th binding of a run: a phone number and a verification code that name n.
inline std::string crashPhone(std::int64_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "1%010lld", static_cast<long long>(n));
    return text;
}
inline std::string crashCode(std::int64_t n) {
    return "code-" + std::to_string(n);
}

// What the writer tells the parent, in memory both share. Indices are the writer's own, from 0.
struct WriterProgress {
    std::atomic<std::int64_t> writesEntered{0};
    // Bumped with every write entered: the word the parent sleeps on (a futex) until the write
    // it kills in has begun, instead of spinning on writesEntered.
    std::atomic<std::uint32_t> enteredWord{0};
    std::atomic<std::int64_t> phoneStarted{-1};
    std::atomic<std::int64_t> phoneDone{-1};
    std::atomic<std::int64_t> codeStarted{-1};
    std::atomic<std::int64_t> codeDone{-1};
    std::atomic<std::int64_t> writeNanos{0};  // time spent inside the writes, for the delays
    std::atomic<std::int64_t> writesDone{0};

    void reset(std::int64_t keepNanos, std::int64_t keepDone) {
        writesEntered = 0;
        phoneStarted = phoneDone = codeStarted = codeDone = -1;
        writeNanos = keepNanos;
        writesDone = keepDone;
    }
};

// Sleeps while `word` still holds `seen`, at most `timeoutMillis`; the writer wakes it. The
// word lives in memory shared across fork, so the futex is a shared one.
inline void waitForChange(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                          long timeoutMillis) {
    timespec timeout{0, timeoutMillis * 1000000};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, seen, &timeout,
              nullptr, 0);
}
inline void wakeWaiters(std::atomic<std::uint32_t>& word) {
    word.fetch_add(1);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr,
              0);
}

inline std::int64_t monotonicNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The stores a process opens for itself (a child must not share the parent's connections).
struct CrashStores {
    std::function<std::unique_ptr<Preferences>()> preferences;
    std::function<std::unique_ptr<CredentialStore>()> credentials;
};

// The binding as found after a kill.
struct FoundBinding {
    std::string phone;
    std::string code;
};

class CrashRun {
public:
    explicit CrashRun(CrashStores stores) : stores_(std::move(stores)) {
        void* shared = ::mmap(nullptr, sizeof(WriterProgress), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        progress_ = new (shared) WriterProgress;
    }
    ~CrashRun() {
        progress_->~WriterProgress();
        ::munmap(progress_, sizeof(WriterProgress));
    }
    CrashRun(const CrashRun&) = delete;
    CrashRun& operator=(const CrashRun&) = delete;

    // Starts a writer that stores bindings base, base+1, ... until it is killed (or `count`
    // bindings when count > 0, then exits 0).
    pid_t startWriter(std::int64_t base, std::int64_t count) {
        progress_->reset(progress_->writeNanos.load(), progress_->writesDone.load());
        pid_t pid = ::fork();
        if (pid != 0) {
            return pid;
        }
        auto prefs = stores_.preferences();
        auto creds = stores_.credentials();
        TokenStore store(*prefs, *creds);
        for (std::int64_t i = 0; count == 0 || i < count; ++i) {
            const std::int64_t n = base + i;
            progress_->phoneStarted = i;
            progress_->writesEntered.fetch_add(1);
            wakeWaiters(progress_->enteredWord);
            std::int64_t start = monotonicNanos();
            store.setBoundPhone(crashPhone(n));
            progress_->writeNanos.fetch_add(monotonicNanos() - start);
            progress_->writesDone.fetch_add(1);
            progress_->phoneDone = i;

            progress_->codeStarted = i;
            progress_->writesEntered.fetch_add(1);
            wakeWaiters(progress_->enteredWord);
            start = monotonicNanos();
            store.setVerificationCode(crashCode(n));
            progress_->writeNanos.fetch_add(monotonicNanos() - start);
            progress_->writesDone.fetch_add(1);
            progress_->codeDone = i;
        }
        ::_exit(0);
    }

    // Mean time of one write so far, in microseconds (1000 before any write).
    std::int64_t meanWriteMicros() const {
        const std::int64_t done = progress_->writesDone.load();
        return done == 0 ? 1000 : progress_->writeNanos.load() / done / 1000;
    }

    const WriterProgress& progress() const { return *progress_; }

    // Waits (asleep) until the writer has entered write `entered` (from 1), lets `delayMicros`
    // more pass, and kills it. False when the writer died by itself first. The delay is slept
    // to an absolute deadline but for its last 200 us, which are busy-waited so that a wake-up's
    // lateness does not blur the moment; a parent that spun through all of it would take a core
    // from the writer it times whenever other tests share the cores, and slow every write.
    bool killAt(pid_t pid, std::int64_t entered, std::int64_t delayMicros) {
        for (;;) {
            const std::uint32_t seen = progress_->enteredWord.load();
            if (progress_->writesEntered.load() >= entered) {
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "the writer ended before it was killed, status " << status;
                return false;
            }
            // A writer that dies wakes nobody: look again at least every 10 ms.
            waitForChange(progress_->enteredWord, seen, 10);
        }
        const std::int64_t until = monotonicNanos() + delayMicros * 1000;
        const std::int64_t wake = until - kSpinNanos;
        if (wake > monotonicNanos()) {
            const timespec at{static_cast<time_t>(wake / 1000000000), wake % 1000000000};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
        }
        while (monotonicNanos() < until) {
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // Runs a writer for `count` bindings to the end.
    void writeAll(std::int64_t base, std::int64_t count) {
        pid_t pid = startWriter(base, count);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    // The allowed values of one store after a kill: the last completed write (or the value
    // before this writer when none completed) and the write in progress, if any.
    static bool allowed(const std::string& found, const std::string& before, std::int64_t base,
                        std::int64_t started, std::int64_t done,
                        std::string (*value)(std::int64_t)) {
        const std::string completed = done >= 0 ? value(base + done) : before;
        if (found == completed) {
            return true;
        }
        return started > done && found == value(base + started);
    }

private:
    static constexpr std::int64_t kSpinNanos = 200000;

    CrashStores stores_;
    WriterProgress* progress_ = nullptr;
};

// Kills `killPoints` writers at random moments and checks each time, through `read` (which
// also checks that each store's backing data parses), that the binding is one the invariant
// allows. Returns how many kills left a phone and a code of different bindings.
inline int runKillPoints(CrashRun& run, int killPoints, std::uint64_t seed,
                         const std::function<std::optional<FoundBinding>()>& read) {
    std::mt19937_64 random(seed);
    run.writeAll(0, 1);
    std::optional<FoundBinding> before = read();
    if (!before || before->phone != crashPhone(0) || before->code != crashCode(0)) {
        ADD_FAILURE() << "the first binding did not read back";
        return 0;
    }
    int splitBindings = 0;
    for (int k = 1; k <= killPoints; ++k) {
        const std::int64_t base = static_cast<std::int64_t>(k) * 1000;
        const std::int64_t entered = std::uniform_int_distribution<std::int64_t>(1, 6)(random);
        const std::int64_t delay =
            std::uniform_int_distribution<std::int64_t>(0, 2 * run.meanWriteMicros())(random);
        const pid_t pid = run.startWriter(base, 0);
        if (!run.killAt(pid, entered, delay)) {
            ADD_FAILURE() << "kill point " << k << ": the writer was not killed";
            return splitBindings;
        }
        const WriterProgress& p = run.progress();
        std::optional<FoundBinding> found = read();
        if (!found) {
            ADD_FAILURE() << "kill point " << k << " (write " << entered << ", +" << delay
                          << " us): the stores do not read";
            return splitBindings;
        }
        const bool phoneOk =
            CrashRun::allowed(found->phone, before->phone, base, p.phoneStarted.load(),
                              p.phoneDone.load(), crashPhone);
        const bool codeOk = CrashRun::allowed(found->code, before->code, base, p.codeStarted.load(),
                                              p.codeDone.load(), crashCode);
        if (!phoneOk || !codeOk) {
            ADD_FAILURE() << "kill point " << k << " (write " << entered << ", +" << delay
                          << " us): found phone \"" << found->phone << "\" code \"" << found->code
                          << "\"; before \"" << before->phone << "\" \"" << before->code
                          << "\"; phone started " << p.phoneStarted << " done " << p.phoneDone
                          << ", code started " << p.codeStarted << " done " << p.codeDone;
            return splitBindings;
        }
        // A kill between the two writes leaves the new phone with an earlier code.
        if (found->phone.substr(1) != found->code.substr(5) &&
            std::stoll(found->phone.substr(1)) != std::stoll(found->code.substr(5))) {
            ++splitBindings;
        }
        before = found;
    }
    return splitBindings;
}

}  // namespace zel::test
