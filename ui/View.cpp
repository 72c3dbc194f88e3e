#include "ui/View.h"

namespace zel::ui {

namespace {
TextField* firstResponder = nullptr;  // main thread only
}  // namespace

View::~View() = default;

void View::adopt(std::unique_ptr<View> view) {
    view->superview_ = this;
    subviews_.push_back(std::move(view));
}

View* View::findView(const std::string& name, const std::function<bool(View*)>& matches) {
    if (name_ == name && matches(this)) {
        return this;
    }
    for (auto& child : subviews_) {
        if (View* found = child->findView(name, matches)) {
            return found;
        }
    }
    return nullptr;
}

TextField::~TextField() {
    if (firstResponder == this) {
        firstResponder = nullptr;
    }
}

bool TextField::becomeFirstResponder() {
    firstResponder = this;
    return true;
}

bool TextField::resignFirstResponder() {
    if (firstResponder == this) {
        firstResponder = nullptr;
    }
    return true;
}

bool TextField::isFirstResponder() const {
    return firstResponder == this;
}

TextField* TextField::currentFirstResponder() {
    return firstResponder;
}

void Control::sendActions() {
    // A copy: an action may connect further actions.
    const auto actions = actions_;
    for (const auto& action : actions) {
        action(*this);
    }
}

}  // namespace zel::ui
