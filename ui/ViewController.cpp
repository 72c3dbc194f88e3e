#include "ui/ViewController.h"

#include <algorithm>

#include "platform/Log.h"
#include "ui/Application.h"
#include "ui/Storyboard.h"

namespace zel::ui {

ViewController::~ViewController() = default;

View* ViewController::view() {
    loadViewIfNeeded();
    return view_.get();
}

void ViewController::loadViewIfNeeded() {
    if (view_ != nullptr || loading_) {
        return;
    }
    loading_ = true;
    std::unique_ptr<View> built = loader_ ? loader_(*this) : nullptr;
    view_ = built ? std::move(built) : std::make_unique<View>();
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

void ViewController::setStoryboard(std::shared_ptr<Storyboard> storyboard, std::string identifier) {
    storyboard_ = std::move(storyboard);
    identifier_ = std::move(identifier);
}

bool ViewController::performSegueWithIdentifier(const std::string& identifier, Responder* sender) {
    if (storyboard_ == nullptr) {
        logf("segue %s: the controller has no storyboard", identifier.c_str());
        return false;
    }
    const std::string destinationId = storyboard_->segueDestination(identifier_, identifier);
    if (destinationId.empty()) {
        logf("segue %s: no such segue from %s", identifier.c_str(), identifier_.c_str());
        return false;
    }
    auto destination = storyboard_->instantiateViewControllerWithIdentifier(destinationId);
    if (destination == nullptr) {
        logf("segue %s: no scene %s", identifier.c_str(), destinationId.c_str());
        return false;
    }
    prepareForSegue(identifier, *destination, sender);
    const auto& window = Application::shared().window();
    if (window == nullptr) {
        logf("segue %s: no window", identifier.c_str());
        return false;
    }
    window->setRootViewController(std::move(destination));
    return true;
}

void ViewController::prepareForSegue(const std::string& /*identifier*/,
                                     ViewController& /*destination*/, Responder* /*sender*/) {}

bool ViewController::connectOutlet(const std::string& name, View* view) {
    auto it = outlets_.find(name);
    if (it == outlets_.end()) {
        return false;
    }
    return it->second.connect(view);
}

bool ViewController::sendAction(const std::string& name, Control* sender) {
    auto it = actions_.find(name);
    if (it == actions_.end()) {
        return false;
    }
    // A copy: the action may replace the controller's actions or the controller itself.
    const auto action = it->second;
    action(sender);
    return true;
}

std::vector<std::string> ViewController::outletNames() const {
    std::vector<std::string> names;
    for (const auto& [name, outlet] : outlets_) {
        names.push_back(name);
    }
    return names;
}

std::vector<std::string> ViewController::actionNames() const {
    std::vector<std::string> names;
    for (const auto& [name, action] : actions_) {
        names.push_back(name);
    }
    return names;
}

std::vector<std::string> ViewController::unconnectedOutlets() const {
    std::vector<std::string> names;
    for (const auto& [name, outlet] : outlets_) {
        if (!outlet.connected()) {
            names.push_back(name);
        }
    }
    return names;
}

void ViewController::registerAction(const std::string& name,
                                    std::function<void(Control* sender)> action) {
    actions_[name] = std::move(action);
}

void TabBarController::setViewControllers(
    std::vector<std::shared_ptr<ViewController>> controllers) {
    for (auto& child : children_) {
        child->setParent(nullptr);
    }
    children_ = std::move(controllers);
    for (auto& child : children_) {
        child->setParent(this);
    }
    if (selected_ >= children_.size()) {
        selected_ = 0;
    }
}

ViewController* TabBarController::selectedViewController() const {
    return selected_ < children_.size() ? children_[selected_].get() : nullptr;
}

void TabBarController::setSelectedIndex(std::size_t index) {
    if (index >= children_.size() || index == selected_) {
        return;
    }
    ViewController* previous = selectedViewController();
    selected_ = index;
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
