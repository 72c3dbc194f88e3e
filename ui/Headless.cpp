#include "ui/Headless.h"

#include <algorithm>
#include <cmath>

#include "platform/Log.h"

namespace zel::ui {

void HeadlessAlertPresenter::present(const AlertView& alert) {
    shown_.push_back(alert);
    visible_.push_back(alert);
}

bool HeadlessAlertPresenter::tap(std::int64_t index) {
    if (visible_.empty()) {
        return false;
    }
    if (index < 0 || index >= visible_.back().numberOfButtons()) {
        return false;
    }
    // Off the screen first: the delegate may present the next alert.
    AlertView alert = visible_.back();
    visible_.pop_back();
    alert.clickButtonAtIndex(index);
    return true;
}

bool HeadlessAlertPresenter::tapTitled(const std::string& title) {
    if (visible_.empty()) {
        return false;
    }
    const auto& titles = visible_.back().buttonTitles();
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
    auto timer = std::make_shared<Timer>(interval, repeats, std::move(action));
    entries_.push_back(Entry{timer, clock_.now() + interval, nextOrder_++});
    return timer;
}

void HeadlessRunLoop::prune() {
    std::erase_if(entries_, [](const Entry& e) { return !e.timer->isValid(); });
}

void HeadlessRunLoop::runFor(double seconds) {
    const double target = clock_.now() + seconds;
    for (;;) {
        prune();
        auto due =
            std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.fireDate < b.fireDate || (a.fireDate == b.fireDate && a.order < b.order);
            });
        if (due == entries_.end() || due->fireDate > target) {
            break;
        }
        if (due->fireDate > clock_.now()) {
            clock_.set(due->fireDate);
        }
        std::shared_ptr<Timer> timer = due->timer;
        if (timer->repeats()) {
            // The next fire stays on the grid; fires missed while the loop stood still are
            // dropped.
            const double interval = std::max(timer->timeInterval(), 1e-4);
            double next = due->fireDate + interval;
            const double now = clock_.now();
            if (next <= now) {
                next += std::floor((now - next) / interval + 1.0) * interval;
            }
            due->fireDate = next;
        }
        timer->fire();  // may schedule or invalidate timers: `due` is not used after this
    }
    if (target > clock_.now()) {
        clock_.set(target);
    }
}

std::size_t HeadlessRunLoop::timerCount() const {
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const Entry& e) { return e.timer->isValid(); }));
}

std::optional<double> HeadlessRunLoop::nextFireDate() const {
    std::optional<double> next;
    for (const auto& e : entries_) {
        if (e.timer->isValid() && (!next || e.fireDate < *next)) {
            next = e.fireDate;
        }
    }
    return next;
}

void HeadlessDisplay::show(Window& /*window*/, ViewController& root) {
    root.loadViewIfNeeded();
    root.notifyDidAppear(false);
}

void HeadlessDisplay::selectionChanged(TabBarController& tabs) {
    if (ViewController* child = tabs.selectedViewController()) {
        child->loadViewIfNeeded();
        child->notifyDidAppear(false);
    }
}

namespace {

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
        View* view = root->addSubview(std::move(built));
        if (!element.name.empty()) {
            // Not every named view is an outlet (buttons usually are not).
            (void)controller.connectOutlet(element.name, view);
        }
        if (!element.action.empty()) {
            if (auto* control = dynamic_cast<Control*>(view)) {
                const std::string action = element.action;
                control->addAction([&controller, action](Control& sender) {
                    if (!controller.sendAction(action, &sender)) {
                        logf("action %s: not declared by the controller", action.c_str());
                    }
                });
            }
        }
    }
    for (const auto& missing : controller.unconnectedOutlets()) {
        logf("storyboard %s: outlet %s of %s is not connected", storyboard.name.c_str(),
             missing.c_str(), scene.identifier.c_str());
    }
    return root;
}

HeadlessFace::HeadlessFace(FakeClock& clock) : runLoop(clock) {
    scoped_ = std::make_unique<ScopedFace>(face());
}

HeadlessFace::~HeadlessFace() = default;

Face HeadlessFace::face() {
    return Face{&alerts, &urls, &runLoop, &display, &views};
}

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
