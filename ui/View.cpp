#include "ui/View.h"

namespace zel::ui {

namespace {
TextField* firstResponder = nullptr;  // main thread only
}  // namespace

View::~View() = default;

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
    // A copy: the action may replace the screen, and this control with it.
    if (const Action action = action_) {
        action(*this);
    }
}

}  // namespace zel::ui
