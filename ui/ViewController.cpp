/*
 * Tracks whether a controller's form is built and whether it is on screen, and passes appear
 * events down to a tab bar's selected child. Appearing runs parent first, disappearing child
 * first. The flags turn repeated or nested calls into no-ops.
 */
#include "ui/ViewController.h"

#include "ui/Application.h"

namespace zel::ui {

ViewController::~ViewController() = default;

std::unique_ptr<Form> ViewController::loadForm() {
    return std::make_unique<Form>();
}

void ViewController::loadViewIfNeeded() {
    // loading_ covers the time before form_ is set: a loadForm that calls back here does not start
    // a second build.
    if (form_ != nullptr || loading_) {
        return;
    }
    loading_ = true;
    std::unique_ptr<Form> built = loadForm();
    // A null result becomes an empty form, so the controller counts as loaded and viewDidLoad does
    // not run again on the next call.
    form_ = built ? std::move(built) : std::make_unique<Form>();
    loading_ = false;
    viewDidLoad();
}

void ViewController::viewDidAppear(bool /*animated*/) {}

void ViewController::viewDidDisappear(bool /*animated*/) {}

void ViewController::notifyDidAppear(bool animated) {
    if (appeared_) {
        return;
    }
    loadViewIfNeeded();
    // Set before the event, so a tab change made inside viewDidAppear is treated as on screen. The
    // children are asked for afterwards and reflect that change.
    appeared_ = true;
    viewDidAppear(animated);
    for (ViewController* child : appearingChildren()) {
        child->notifyDidAppear(animated);
    }
}

void ViewController::notifyDidDisappear(bool animated) {
    if (!appeared_) {
        return;
    }
    for (ViewController* child : appearingChildren()) {
        child->notifyDidDisappear(animated);
    }
    appeared_ = false;
    viewDidDisappear(animated);
}

TabBarController* ViewController::tabBarController() const {
    for (ViewController* up = parent_; up != nullptr; up = up->parent_) {
        if (auto* tabs = dynamic_cast<TabBarController*>(up)) {
            return tabs;
        }
    }
    return nullptr;
}

void TabBarController::setViewControllers(
    std::vector<std::shared_ptr<ViewController>> controllers) {
    // Old children are detached before the new ones are attached, so a child in both lists ends
    // with this parent.
    for (auto& child : children_) {
        child->setParent(nullptr);
    }
    children_ = std::move(controllers);
    for (auto& child : children_) {
        child->setParent(this);
    }
    // The selection is kept while it fits: index 2 falls back to 0 when only two children remain.
    // No appear events are sent.
    if (selected_ >= children_.size()) {
        selected_ = 0;
    }
}

std::unique_ptr<Form> TabBarController::loadForm() {
    return formLoader ? formLoader(*this) : std::make_unique<Form>();
}

ViewController* TabBarController::selectedViewController() const {
    return selected_ < children_.size() ? children_[selected_].get() : nullptr;
}

void TabBarController::setSelectedIndex(std::size_t index) {
    if (index >= children_.size() || index == selected_) {
        return;
    }
    // Read before selected_ changes, since afterwards it would return the new child.
    ViewController* previous = selectedViewController();
    selected_ = index;
    // Off screen, only the index changes; the next notifyDidAppear brings up whichever child is
    // selected then.
    if (!isAppeared()) {
        return;
    }
    if (previous != nullptr) {
        previous->notifyDidDisappear(false);
    }
    Application::shared().display().selectionChanged(*this);
}

std::vector<ViewController*> TabBarController::appearingChildren() const {
    if (ViewController* child = selectedViewController()) {
        return {child};
    }
    return {};
}

}  // namespace zel::ui
