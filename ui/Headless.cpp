/*
 * Runs the UI with no real screen: alerts are kept in lists and answered by index or title, time
 * moves only when the clock is advanced, and a scene's views are plain ui:: objects built from the
 * storyboard's elements. HeadlessFace joins these parts into one Face and gives it to a ScopedFace
 * it owns. Posted jobs wait behind a mutex and run on the thread that calls runPosted or runFor.
 */
#include "ui/Headless.h"

#include <algorithm>

#include "platform/Log.h"

namespace zel::ui {

// The alert goes into two lists: shown_ keeps it until clear(), while visible_ is a stack whose
// last entry is the one that taps reach.
void HeadlessAlertPresenter::present(const AlertView& alert) {
    shown_.push_back(alert);
    visible_.push_back(alert);
}

bool HeadlessAlertPresenter::tap(std::int64_t index) {
    if (visible_.empty()) {
        return false;
    }
    // With two buttons, 0 and 1 are accepted; -1 or 2 returns false and leaves the alert up.
    if (index < 0 || index >= visible_.back().numberOfButtons()) {
        return false;
    }
    // Off the screen first: the delegate may present the next alert.
    AlertView alert = visible_.back();
    // The copy has to come before this pop, which destroys the stacked alert. The click then works
    // on the copy, whatever the delegate does to visible_.
    visible_.pop_back();
    alert.clickButtonAtIndex(index);
    return true;
}

bool HeadlessAlertPresenter::tapTitled(const std::string& title) {
    if (visible_.empty()) {
        return false;
    }
    const auto& titles = visible_.back().buttonTitles();
    // The position of the title is the button index: "Yes" in {"No", "Yes"} taps 1. When two
    // buttons share a title, the first is tapped.
    auto it = std::find(titles.begin(), titles.end(), title);
    if (it == titles.end()) {
        return false;
    }
    return tap(static_cast<std::int64_t>(it - titles.begin()));
}

void HeadlessAlertPresenter::clear() {
    shown_.clear();
    visible_.clear();
}

std::shared_ptr<Timer> HeadlessRunLoop::scheduledTimer(double interval, bool repeats,
                                                       Timer::Action action) {
    return timers_.schedule(clock_.monotonic(), interval, repeats, std::move(action));
}

void HeadlessRunLoop::post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(postedMutex_);
    posted_.push_back(std::move(job));
}

void HeadlessRunLoop::runPosted() {
    for (;;) {
        // The job is moved out under the lock but called after the lock is released, so it can
        // post again without a deadlock. The queue is read afresh on each round, so such a job
        // still runs in this call.
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(postedMutex_);
            if (posted_.empty()) {
                return;
            }
            job = std::move(posted_.front());
            posted_.pop_front();
        }
        job();
    }
}

// Jumps from one due time to the next instead of waiting. With the clock at 0 and a repeating
// timer of interval 2, runFor(5) fires at 2 and 4, then leaves the clock at 5 with the next fire
// due at 6. A timer due exactly at the end still fires.
void HeadlessRunLoop::runFor(double seconds) {
    // Time passes on both clocks; the timers follow the monotonic one.
    const double target = clock_.monotonic() + seconds;
    runPosted();
    for (;;) {
        const std::optional<double> next = timers_.nextFireDate();
        if (!next || *next > target) {
            break;
        }
        // An earlier action may have moved the clock past this due time; the timer then fires
        // late, and the clock is not turned back.
        if (*next > clock_.monotonic()) {
            clock_.advance(*next - clock_.monotonic());
        }
        // The queue has already rescheduled or removed the timer when it is handed over, so its
        // action is free to change the queue.
        if (std::shared_ptr<Timer> timer = timers_.takeDue(clock_.monotonic())) {
            timer->fire();  // may move the clock, schedule or invalidate timers
        }
        runPosted();
    }
    // Covers the rest of the span after the last fire, unless an action has already carried the
    // clock beyond the target.
    if (target > clock_.monotonic()) {
        clock_.advance(target - clock_.monotonic());
    }
    runPosted();
}

// notifyDidAppear loads the view first when needed.
void HeadlessDisplay::show(Window& /*window*/, ViewController& root) {
    root.notifyDidAppear(false);
}

// Tells only the new child. TabBarController::setSelectedIndex has sent the previous one its
// disappear event before calling here.
void HeadlessDisplay::selectionChanged(TabBarController& tabs) {
    if (ViewController* child = tabs.selectedViewController()) {
        child->notifyDidAppear(false);
    }
}

namespace {

// Only the fields that fit the kind are used: text set on an ImageView element, for example, is
// ignored.
std::unique_ptr<View> makeElement(const ElementDescription& element) {
    switch (element.kind) {
        case ElementKind::Label: {
            auto label = std::make_unique<Label>(element.name);
            label->setText(element.text);
            return label;
        }
        case ElementKind::TextField: {
            auto field = std::make_unique<TextField>(element.name);
            field->setText(element.text);
            return field;
        }
        case ElementKind::ImageView: {
            auto image = std::make_unique<ImageView>(element.name);
            image->setImageName(element.image);
            return image;
        }
        case ElementKind::WebView:
            return std::make_unique<WebView>(element.name);
        case ElementKind::Button: {
            auto button = std::make_unique<Button>(element.name);
            button->setTitle(element.text);
            return button;
        }
        case ElementKind::Control:
            return std::make_unique<Control>(element.name);
        // Leaves the switch for the plain View below, which also serves a value outside the enum.
        case ElementKind::View:
            break;
    }
    return std::make_unique<View>(element.name);
}

}  // namespace

std::unique_ptr<View> HeadlessViewFactory::loadView(const StoryboardDescription& storyboard,
                                                    const SceneDescription& scene,
                                                    ViewController& controller) {
    auto root = std::make_unique<View>(scene.identifier);
    for (const auto& element : scene.elements) {
        std::unique_ptr<View> built = makeElement(element);
        built->setHidden(element.hidden);
        // Ownership passes to root here; the returned pointer is what the outlet and the action
        // are tied to.
        View* view = root->addSubview(std::move(built));
        if (!element.name.empty()) {
            // Not every named view is an outlet (buttons usually are not).
            (void)controller.connectOutlet(element.name, view);
        }
        if (!element.action.empty()) {
            // Button is a Control, so it passes this test; an action named on a Label, say, is
            // skipped without a log line.
            if (auto* control = dynamic_cast<Control*>(view)) {
                const std::string action = element.action;
                // The callback holds a reference to the controller, so the control must not be
                // tapped once the controller is gone. The action name is copied, so it does not
                // depend on the description.
                control->addAction([&controller, action](Control& sender) {
                    if (!controller.sendAction(action, &sender)) {
                        logf("action %s: not declared by the controller", action.c_str());
                    }
                });
            }
        }
    }
    // Checked only after the loop, when each element has had its chance to connect. A missing
    // outlet is logged and the view is still returned.
    for (const auto& missing : controller.unconnectedOutlets()) {
        logf("storyboard %s: outlet %s of %s is not connected", storyboard.name.c_str(),
             missing.c_str(), scene.identifier.c_str());
    }
    return root;
}

// ScopedFace is made in the body because face() takes the addresses of members, which must be
// constructed by then.
HeadlessFace::HeadlessFace(ManualClock& clock) : runLoop(clock) {
    scoped_ = std::make_unique<ScopedFace>(face());
}

HeadlessFace::~HeadlessFace() = default;

// The Face points into this object, so it can be used only while this object lives.
Face HeadlessFace::face() {
    return Face{&alerts, &urls, &runLoop, &display, &views};
}

// False means there was no root view or no Control of that name. True means the control was found
// and told to send, not that an action was set on it.
bool tapControl(ViewController& controller, const std::string& name) {
    View* root = controller.view();
    auto* control = root != nullptr ? root->find<Control>(name) : nullptr;
    if (control == nullptr) {
        return false;
    }
    control->sendActions();
    return true;
}

}  // namespace zel::ui
