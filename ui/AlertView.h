#pragma once
// Modal alerts: the stand-in for the platform's alert view with a delegate. An alert is a
// value (title, message, button titles in order, delegate); show() hands a copy to the face's
// alert presenter, which keeps it until a button is tapped and then tells the delegate the
// button's index. The delegate is held weakly: a delegate destroyed before the tap is not
// called.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zel::ui {

class AlertView;

// Told which button of an alert was tapped. Index 0 is the cancel button when the alert has
// one, then the other buttons in the order given.
class AlertViewDelegate {
public:
    virtual ~AlertViewDelegate() = default;
    virtual void alertViewClickedButtonAtIndex(const AlertView& alert, std::int64_t index) = 0;

    // Lifetime token an alert holds weakly, so that a tap after the delegate is gone is a
    // no-op rather than a call into freed memory.
    std::weak_ptr<void> delegateToken() const { return token_; }

private:
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

class AlertView {
public:
    // As the platform's initWithTitle:message:delegate:cancelButtonTitle:otherButtonTitles:.
    // An empty cancel title means no cancel button.
    AlertView(std::string title, std::string message, AlertViewDelegate* delegate,
              std::string cancelButtonTitle, std::vector<std::string> otherButtonTitles = {});

    const std::string& title() const { return title_; }
    const std::string& message() const { return message_; }
    // Why the action failed, in one line, when the face knows it ("" when not): a face that has
    // room shows it below the message; the title and message stay the alert's own.
    const std::string& cause() const { return cause_; }
    AlertView& setCause(std::string cause) {
        cause_ = std::move(cause);
        return *this;
    }
    // Every button title: the cancel button first (when there is one), then the others.
    const std::vector<std::string>& buttonTitles() const { return buttons_; }
    std::int64_t numberOfButtons() const { return static_cast<std::int64_t>(buttons_.size()); }
    // 0 when there is a cancel button, -1 otherwise.
    std::int64_t cancelButtonIndex() const { return hasCancel_ ? 0 : -1; }
    // The delegate while it is alive, else nullptr.
    AlertViewDelegate* delegate() const;

    // Presents the alert through Application::shared()'s alert presenter. Returns at once: the
    // answer comes to the delegate when a button is tapped.
    void show() const;

    // What a tap on button `index` does: tells the delegate (when alive). Faces call it after
    // taking the alert off the screen. An index outside the buttons is ignored.
    void clickButtonAtIndex(std::int64_t index) const;

private:
    std::string title_;
    std::string message_;
    std::string cause_;
    AlertViewDelegate* delegate_ = nullptr;
    std::weak_ptr<void> delegateToken_;
    std::vector<std::string> buttons_;
    bool hasCancel_ = false;
};

// The face's part that puts alerts on screen. present() returns at once; the face calls
// alert.clickButtonAtIndex(i) on its copy when the user taps button i.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual void present(const AlertView& alert) = 0;
};

}  // namespace zel::ui
