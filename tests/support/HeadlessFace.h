#pragma once
// The headless face of the UI layer, for tests: every part of a face with no screen.
// Alerts are recorded in order and tapped by the test; opened URLs are recorded; the run loop
// is driven by a manual clock (runFor advances it and fires the timers due, in order; nothing
// sleeps); display loads a view and delivers its appear events at once. (The screens' forms
// are plain ui:: views unless a test installs its own: screens/Forms.h.)
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "ui/Application.h"
#include "ui/TimerQueue.h"

namespace zel::ui {

class HeadlessAlertPresenter final : public AlertPresenter {
public:
    void present(const AlertView& alert) override;

    // Every alert presented, in order (tapped ones included).
    const std::vector<AlertView>& shown() const { return shown_; }
    // Alerts on screen, oldest first (presented and not tapped yet).
    const std::vector<AlertView>& visible() const { return visible_; }
    // The newest alert on screen; nullptr when none.
    const AlertView* top() const { return visible_.empty() ? nullptr : &visible_.back(); }
    // Taps button `index` of the newest alert on screen: takes it off, then tells its
    // delegate. False when no alert is on screen or it has no such button.
    bool tap(std::int64_t index);
    // Taps the button titled `title` of the newest alert on screen.
    bool tapTitled(const std::string& title);
    void clear();

private:
    std::vector<AlertView> shown_;
    std::vector<AlertView> visible_;
};

class HeadlessUrlOpener final : public UrlOpener {
public:
    bool openURL(const std::string& url) override {
        opened_.push_back(url);
        return answer;
    }
    const std::vector<std::string>& opened() const { return opened_; }
    bool answer = true;  // what openURL answers

private:
    std::vector<std::string> opened_;
};

class HeadlessRunLoop final : public RunLoop {
public:
    // `clock` must be the clock the code under test reads (platform().clock).
    explicit HeadlessRunLoop(ManualClock& clock) : clock_(clock) {}

    std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats,
                                          Timer::Action action) override;
    // Returns the last stop status at once (0 when never stopped).
    int run() override { return status_; }
    void stop(int status) override { status_ = status; }

    // Queues `job` for the loop's thread (callable from any thread); runFor runs the queue
    // before and after each fire.
    void post(std::function<void()> job);
    // Runs what was posted, in order.
    void runPosted();

    // Advances the clock by `seconds` (both its wall and its monotonic time), firing every
    // timer due on the way at its monotonic due time, in due order (ties in scheduling order). A
    // timer action that moves the clock itself (a blocking call standing still) makes the fires it
    // passed come once, late, as on the platform.
    void runFor(double seconds);
    // Fires what is due now without moving the clock.
    void runDue() { runFor(0.0); }
    // Valid timers the loop holds.
    std::size_t timerCount() const { return timers_.size(); }
    // The earliest due time of a valid timer, on the monotonic clock; nullopt when none.
    std::optional<double> nextFireDate() const { return timers_.nextFireDate(); }

private:
    ManualClock& clock_;
    TimerQueue timers_;
    int status_ = 0;
    std::mutex postedMutex_;
    std::deque<std::function<void()>> posted_;
};

// Load and appear at once.
class HeadlessDisplay final : public Display {
public:
    void show(Window& window, ViewController& root) override;
    void selectionChanged(TabBarController& tabs) override;
};

// The whole headless face; installed into Application::shared() for its lifetime.
class HeadlessFace {
public:
    explicit HeadlessFace(ManualClock& clock);
    ~HeadlessFace();
    HeadlessFace(const HeadlessFace&) = delete;
    HeadlessFace& operator=(const HeadlessFace&) = delete;

    HeadlessAlertPresenter alerts;
    HeadlessUrlOpener urls;
    HeadlessRunLoop runLoop;
    HeadlessDisplay display;

    Face face();

private:
    std::unique_ptr<ScopedFace> scoped_;
};

}  // namespace zel::ui
