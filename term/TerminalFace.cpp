/*
 * Implements the command line's side of the UI layer: alerts and URLs go to a stream and are also
 * recorded, and timers run on a loop that sleeps in poll. Scheduling adds an entry, run() fires
 * what is due and then sleeps until the earliest fire date, and stop() ends the sleep through a
 * self-pipe. TerminalFace ties the parts together and installs them as the UI's face.
 */
#include "term/TerminalFace.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <ostream>

#include "platform/Log.h"

namespace zel::term {

void TerminalAlertPresenter::present(const ui::AlertView& alert) {
    shown_.push_back(alert);
    out_ << alert.title() << '\n';
    if (!alert.message().empty()) {
        out_ << alert.message() << '\n';
    }
    // Flushed at once, so the text is visible before a verb goes on to block.
    out_.flush();
}

bool TerminalUrlOpener::openURL(const std::string& url) {
    opened_.push_back(url);
    out_ << "open: " << url << '\n';
    // False tells the caller that nothing took the URL, although it was printed and recorded.
    return false;
}

TerminalRunLoop::TerminalRunLoop(const Clock& clock) : clock_(clock) {
    // Both ends must not block: stop() may write from a signal handler, and the drain in run()
    // ends only when a read finds the pipe empty.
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
    auto timer = std::make_shared<ui::Timer>(interval, repeats, std::move(action));
    // The rising order number decides between equal fire dates, so such timers fire as they were
    // scheduled.
    entries_.push_back(Entry{timer, clock_.now() + interval, nextOrder_++});
    return timer;
}

std::optional<double> TerminalRunLoop::nextFireDate() {
    // Invalidated timers go first; otherwise a dead entry could set the wake-up time.
    std::erase_if(entries_, [](const Entry& e) { return !e.timer->isValid(); });
    std::optional<double> next;
    for (const auto& e : entries_) {
        if (!next || e.fireDate < *next) {
            next = e.fireDate;
        }
    }
    return next;
}

bool TerminalRunLoop::fireDue() {
    bool fired = false;
    for (;;) {
        std::erase_if(entries_, [](const Entry& e) { return !e.timer->isValid(); });
        // The clock is read again on each pass, so a timer that falls due during a slow action
        // still fires in this turn.
        const double now = clock_.now();
        auto due =
            std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.fireDate < b.fireDate || (a.fireDate == b.fireDate && a.order < b.order);
            });
        if (due == entries_.end() || due->fireDate > now || stopRequested_.load()) {
            return fired;
        }
        // The action may schedule timers and so reallocate entries_, which makes `due` unusable.
        // Hence the own reference, and the next date is set before fire().
        std::shared_ptr<ui::Timer> timer = due->timer;
        if (timer->repeats()) {
            // The lower bound keeps a zero interval from dividing by zero below.
            const double interval = std::max(timer->timeInterval(), 1e-4);
            double next = due->fireDate + interval;
            if (next <= now) {
                // Skips missed periods but keeps the phase. With interval 1, due at 10 and now
                // 13.5, next is 11, floor(2.5 + 1) adds 3, and the timer fires next at 14.
                next += std::floor((now - next) / interval + 1.0) * interval;
            }
            due->fireDate = next;
        }
        timer->fire();
        fired = true;
    }
}

int TerminalRunLoop::run() {
    // A stop that came before run() (an early Ctrl-C) ends it at once.
    for (;;) {
        // The hook runs before the stop check, so a turn whose action called stop() still gets its
        // redraw.
        if (fireDue() && afterTurn_) {
            afterTurn_();
        }
        if (stopRequested_.load()) {
            break;
        }
        int timeoutMs = -1;
        if (const auto next = nextFireDate()) {
            const double wait = std::max(0.0, *next - clock_.now());
            // Rounded up: 0.4 ms becomes 1, where truncation to 0 would spin until the timer is
            // due.
            timeoutMs = static_cast<int>(std::ceil(wait * 1000.0));
        } else if (pipe_[0] < 0) {
            break;  // nothing can ever wake the loop
        }
        pollfd fd{pipe_[0], POLLIN, 0};
        const int ready = ::poll(&fd, pipe_[0] >= 0 ? 1 : 0, timeoutMs);
        if (ready > 0) {
            char drain[64];
            // Empties the pipe, since a byte left behind would make the next poll return at once.
            while (::read(pipe_[0], drain, sizeof drain) > 0) {
            }
        }
        if (stopRequested_.load()) {
            break;
        }
    }
    // Cleared on the way out so that the loop can be run again.
    stopRequested_.store(false);
    return status_.load();
}

void TerminalRunLoop::stop(int status) {
    // The status is stored before the flag, so a run() that sees the flag returns this status.
    status_.store(status);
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
    // The loop is published before the handler is installed, and the destructor undoes both in
    // reverse. There is one process-wide slot, so only one such object may live at a time.
    interruptedLoop.store(&loop);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previousInterrupt);
}

TerminalRunLoop::StopOnInterrupt::~StopOnInterrupt() {
    ::sigaction(SIGINT, &previousInterrupt, nullptr);
    interruptedLoop.store(nullptr);
}

void TerminalDisplay::show(ui::Window& /*window*/, ui::ViewController& root) {
    // In any other mode the root is left unloaded and gets no appear event.
    if (mode == Mode::Immediate) {
        root.loadViewIfNeeded();
        root.notifyDidAppear(false);
    }
}

void TerminalDisplay::selectionChanged(ui::TabBarController& tabs) {
    if (mode == Mode::Immediate) {
        if (ui::ViewController* child = tabs.selectedViewController()) {
            child->loadViewIfNeeded();
            child->notifyDidAppear(false);
        }
    }
}

TerminalFace::TerminalFace(std::ostream& out, const Clock& clock)
    : alerts(out), urls(out), runLoop(clock) {
    // The face holds plain pointers to this object's members, so they must outlive scoped_.
    scoped_ =
        std::make_unique<ui::ScopedFace>(ui::Face{&alerts, &urls, &runLoop, &display, &views});
}

TerminalFace::~TerminalFace() = default;

}  // namespace zel::term
