#pragma once
// What the two phone screens share (the bind phone screen and the replace phone screen, twins
// with the same form): the phone number and verification code fields, the keyboard, the
// buttons' titles, and the alerts that tell their actions' outcomes. Each screen names its own
// actions and decides when they look at the network state flag.
#include <cstdint>
#include <string>

#include "service/Outcomes.h"
#include "ui/AlertView.h"
#include "ui/View.h"
#include "ui/ViewController.h"

namespace zel {

class PhoneViewController : public ui::ViewController, public ui::AlertViewDelegate {
public:
    // Outlets (weak; null until the view loads).
    ui::TextField* txtPhone = nullptr;
    ui::TextField* txtSecCode = nullptr;

    // Both text fields give up the keyboard.
    void hidePad();
    // A touch on the background: hidePad.
    void backHidePad(ui::Control* sender);

    // The screen is its alerts' delegate; closing one has no further effect.
    void alertViewClickedButtonAtIndex(const ui::AlertView& alert, std::int64_t index) override;

    // Control titles, for every face: the send-code button and the bind button of both screens.
    static constexpr const char* kSendCodeTitle = "获取验证码";
    static constexpr const char* kBindPhoneTitle = "绑定";

protected:
    // Points the field outlets at the form's fields, titles the two buttons and gives the
    // background its action; the screen gives the buttons theirs.
    void connectFields(ui::Control& background, ui::TextField& phone, ui::TextField& code,
                       ui::Button& sendCode, ui::Button& bindPhone);
    // What the fields hold now; the empty text before the view loads.
    std::string phoneText() const;
    std::string codeText() const;
    // Shows the alert that tells an outcome (alertFor), the screen its delegate; nothing when
    // the outcome has none.
    void showAlert(const AlertText& text);
};

}  // namespace zel
