/*
 * Builds an alert's button list with any cancel title in front, hands the alert to the current
 * presenter, and passes a valid tap to the delegate if it still lives.
 */
#include "ui/AlertView.h"

#include "ui/Application.h"

namespace zel::ui {

AlertView::AlertView(std::string title, std::string message, AlertViewDelegate* delegate,
                     std::string cancelButtonTitle, std::vector<std::string> otherButtonTitles)
    : title_(std::move(title)), message_(std::move(message)), delegate_(delegate) {
    // A null delegate leaves the token empty, and an empty weak_ptr counts as expired, so
    // delegate() returns nullptr both then and after the delegate is destroyed.
    if (delegate_ != nullptr) {
        delegateToken_ = delegate_->delegateToken();
    }
    if (!cancelButtonTitle.empty()) {
        hasCancel_ = true;
        buttons_.push_back(std::move(cancelButtonTitle));
    }
    for (auto& other : otherButtonTitles) {
        buttons_.push_back(std::move(other));
    }
}

AlertViewDelegate* AlertView::delegate() const {
    return delegateToken_.expired() ? nullptr : delegate_;
}

void AlertView::show() const {
    Application::shared().alertPresenter().present(*this);
}

void AlertView::clickButtonAtIndex(std::int64_t index) const {
    if (index < 0 || index >= numberOfButtons()) {
        return;
    }
    if (AlertViewDelegate* target = delegate()) {
        target->alertViewClickedButtonAtIndex(*this, index);
    }
}

}  // namespace zel::ui
