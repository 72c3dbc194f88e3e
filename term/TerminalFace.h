#pragma once
// The terminal face of the UI layer, for the command line: alerts are printed (the title, then
// the message when there is one) and recorded; opened URLs are printed and recorded; timers run
// on a real-time run loop that Ctrl-C stops. The screens' forms are the plain ones
// (screens/Forms.h): a verb types into their fields and reads their labels.
// The display shows nothing: a verb loads the screens it drives.
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "ui/Application.h"
#include "ui/TimerQueue.h"

namespace zel::term {

class TerminalAlertPresenter final : public ui::AlertPresenter {
public:
    explicit TerminalAlertPresenter(std::ostream& out) : out_(out) {}
    // Prints the title line, then the message line when the message is not empty. Nobody taps
    // a button: the alert stays recorded.
    void present(const ui::AlertView& alert) override;
    const std::vector<ui::AlertView>& shown() const { return shown_; }

private:
    std::ostream& out_;
    std::vector<ui::AlertView> shown_;
};

class TerminalUrlOpener final : public ui::UrlOpener {
public:
    explicit TerminalUrlOpener(std::ostream& out) : out_(out) {}
    // Prints "open: <url>" (a terminal has no application to hand it to) and answers false.
    bool openURL(const std::string& url) override;
    const std::vector<std::string>& opened() const { return opened_; }

private:
    std::ostream& out_;
    std::vector<std::string> opened_;
};

// Timers on the given clock in real time: run() waits (poll on a self-pipe) until the next due
// time or stop(). The timer semantics are those of ui/RunLoop.h.
class TerminalRunLoop final : public ui::RunLoop {
public:
    explicit TerminalRunLoop(const Clock& clock);
    ~TerminalRunLoop() override;
    TerminalRunLoop(const TerminalRunLoop&) = delete;
    TerminalRunLoop& operator=(const TerminalRunLoop&) = delete;

    std::shared_ptr<ui::Timer> scheduledTimer(double interval, bool repeats,
                                              ui::Timer::Action action) override;
    // Fires due timers, calls the after-turn hook, waits; until stop(). Returns its status. A
    // stop() before run() makes the next run() return at once.
    int run() override;
    // Async-signal-safe (an atomic store and a write to the self-pipe): a signal handler may
    // call it.
    void stop(int status) override;

    // Called after every turn that fired at least one timer (a verb redraws there).
    void setAfterTurn(std::function<void()> hook) { afterTurn_ = std::move(hook); }

    // SIGINT (Ctrl-C) makes run() return 0, for the object's lifetime.
    class StopOnInterrupt {
    public:
        explicit StopOnInterrupt(TerminalRunLoop& loop);
        ~StopOnInterrupt();
        StopOnInterrupt(const StopOnInterrupt&) = delete;
        StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;
    };

private:
    bool fireDue();

    const Clock& clock_;
    ui::TimerQueue timers_;
    std::function<void()> afterTurn_;
    int pipe_[2] = {-1, -1};
    std::atomic<bool> stopRequested_{false};
    std::atomic<int> status_{0};
};

// Putting a root on screen loads nothing and delivers no appear event, so a verb loads exactly
// the screens it drives.
class TerminalDisplay final : public ui::Display {
public:
    void show(ui::Window& /*window*/, ui::ViewController& /*root*/) override {}
    void selectionChanged(ui::TabBarController& /*tabs*/) override {}
};

// The whole terminal face; installed into ui::Application::shared() for its lifetime.
class TerminalFace {
public:
    TerminalFace(std::ostream& out, const Clock& clock);
    ~TerminalFace();
    TerminalFace(const TerminalFace&) = delete;
    TerminalFace& operator=(const TerminalFace&) = delete;

    TerminalAlertPresenter alerts;
    TerminalUrlOpener urls;
    TerminalRunLoop runLoop;
    TerminalDisplay display;

private:
    std::unique_ptr<ui::ScopedFace> scoped_;
};

}  // namespace zel::term
