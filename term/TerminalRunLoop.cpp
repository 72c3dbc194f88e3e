/*
 * Runs timers in real time for the command line. The timer queue keeps the timers and their dates;
 * run() alternates between firing due ones and sleeping in poll, and stop() sets a flag and writes
 * to a self-pipe to end the sleep. StopOnInterrupt routes Ctrl-C to that same stop().
 */
#include "term/TerminalRunLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>

#include "platform/Log.h"

namespace zel::term {

TerminalRunLoop::TerminalRunLoop(const Clock& clock) : clock_(clock) {
    // Non-blocking at both ends, so that neither a write from the signal handler nor the final
    // drain read can hang.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        logf("run loop: no self-pipe (errno %d); stop() will wait for the next timer", errno);
        pipe_[0] = pipe_[1] = -1;
    }
}

TerminalRunLoop::~TerminalRunLoop() {
    for (int fd : pipe_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

std::shared_ptr<ui::Timer> TerminalRunLoop::scheduledTimer(double interval, bool repeats,
                                                           ui::Timer::Action action) {
    // Dates are on the monotonic clock, as in fireDue() and run(); mixing in another clock would
    // break the comparisons.
    return timers_.schedule(clock_.monotonic(), interval, repeats, std::move(action));
}

bool TerminalRunLoop::fireDue() {
    bool fired = false;
    // Tested before a timer is taken, so a stop() from an action leaves the remaining due timers
    // in the queue.
    while (!stopRequested_.load()) {
        std::shared_ptr<ui::Timer> timer = timers_.takeDue(clock_.monotonic());
        if (timer == nullptr) {
            break;
        }
        timer->fire();
        fired = true;
    }
    return fired;
}

int TerminalRunLoop::run() {
    // A stop that came before run() (an early Ctrl-C) ends it at once.
    for (;;) {
        if (fireDue() && afterTurn_) {
            afterTurn_();
        }
        if (stopRequested_.load()) {
            break;
        }
        int timeoutMs = -1;
        if (const auto next = timers_.nextFireDate()) {
            // A day at most: a timer far ahead must not overflow poll's int; the loop then
            // simply looks again.
            const double wait = std::clamp(*next - clock_.monotonic(), 0.0, 86400.0);
            // Rounded up, so that a wait of 0.2 ms sleeps 1 ms instead of polling with 0 in a
            // tight loop.
            timeoutMs = static_cast<int>(std::ceil(wait * 1000.0));
        } else if (pipe_[0] < 0) {
            break;  // nothing can ever wake the loop
        }
        pollfd fd{pipe_[0], POLLIN, 0};
        // A signal makes poll return -1; nothing is drained then and the flag below decides.
        const int ready = ::poll(&fd, pipe_[0] >= 0 ? 1 : 0, timeoutMs);
        if (ready > 0) {
            char drain[64];
            while (::read(pipe_[0], drain, sizeof drain) > 0) {
            }
        }
        if (stopRequested_.load()) {
            break;
        }
    }
    stopRequested_.store(false);
    return status_.load();
}

void TerminalRunLoop::stop(int status) {
    status_.store(status);
    // Set before the write, so the woken loop finds the flag already up.
    stopRequested_.store(true);
    if (pipe_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(pipe_[1], &byte, 1);
    }
}

namespace {
std::atomic<TerminalRunLoop*> interruptedLoop{nullptr};
struct sigaction previousInterrupt {};

extern "C" void onInterrupt(int /*signal*/) {
    if (TerminalRunLoop* loop = interruptedLoop.load()) {
        loop->stop(0);
    }
}
}  // namespace

TerminalRunLoop::StopOnInterrupt::StopOnInterrupt(TerminalRunLoop& loop) {
    interruptedLoop.store(&loop);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previousInterrupt);
}

TerminalRunLoop::StopOnInterrupt::~StopOnInterrupt() {
    ::sigaction(SIGINT, &previousInterrupt, nullptr);
    // Cleared only after the earlier handler is back, so an interrupt in between still finds the
    // loop.
    interruptedLoop.store(nullptr);
}

}  // namespace zel::term
