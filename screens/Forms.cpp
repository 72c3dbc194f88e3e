#include "screens/Forms.h"

#include "screens/MavHelpViewController.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "screens/ZelReplacePhoneViewController.h"

namespace zel {

namespace {

Forms* installed = nullptr;  // main thread only

struct PlainPhoneForm final : ui::Form {
    ui::Control background;
    ui::TextField txtPhone;
    ui::TextField txtSecCode;
    ui::Button sendCode;
    ui::Button bindPhone;
};

struct PlainPassForm final : ui::Form {
    ui::Label lblPass;
    ui::Label lblTime;
    ui::ImageView imgInfoBack;
    ui::Label lblUserId;
    ui::Label lblNextPass;
    ui::Label lblClockNotice;
    ui::Label lblBindNotice;
    ui::Button RefrestOtp;
    ui::Button btnDisInfo;
    ui::Button btnDisHelp;
};

struct PlainHelpForm final : ui::Form {
    ui::WebView webView;
};

}  // namespace

std::unique_ptr<ui::Form> PlainForms::build(ZelBindPhoneViewController& screen) {
    auto form = std::make_unique<PlainPhoneForm>();
    // The views are members of the heap object, so their addresses stay the same when the
    // unique_ptr is returned and moved.
    screen.connect({.background = form->background,
                    .txtPhone = form->txtPhone,
                    .txtSecCode = form->txtSecCode,
                    .BtnSendCode = form->sendCode,
                    .BtnBindPhone = form->bindPhone});
    return form;
}

std::unique_ptr<ui::Form> PlainForms::build(ZelPassViewController& screen) {
    auto form = std::make_unique<PlainPassForm>();
    screen.connect({.lblPass = form->lblPass,
                    .lblTime = form->lblTime,
                    .imgInfoBack = form->imgInfoBack,
                    .lblUserId = form->lblUserId,
                    .lblNextPass = form->lblNextPass,
                    .lblClockNotice = form->lblClockNotice,
                    .lblBindNotice = form->lblBindNotice,
                    .RefrestOtp = form->RefrestOtp,
                    .btnDisInfo = form->btnDisInfo,
                    .btnDisHelp = form->btnDisHelp});
    return form;
}

std::unique_ptr<ui::Form> PlainForms::build(ZelReplacePhoneViewController& screen) {
    // The same form type serves the bind screen: both need a background, two text fields and two
    // buttons, and only the field names given to connect differ.
    auto form = std::make_unique<PlainPhoneForm>();
    screen.connect({.background = form->background,
                    .txtPhone = form->txtPhone,
                    .txtSecCode = form->txtSecCode,
                    .btnSendCode = form->sendCode,
                    .btnBindPhone = form->bindPhone});
    return form;
}

std::unique_ptr<ui::Form> PlainForms::build(MavHelpViewController& screen) {
    auto form = std::make_unique<PlainHelpForm>();
    screen.connect({.webView = form->webView});
    return form;
}

std::unique_ptr<ui::Form> PlainForms::build(ui::TabBarController& /*mainView*/) {
    // There is nothing to connect, but the caller still gets a form object and not null.
    return std::make_unique<ui::Form>();
}

Forms& installedForms() {
    // Created on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static PlainForms plain;
    return installed != nullptr ? *installed : plain;
}

ScopedForms::ScopedForms(Forms& forms) : saved_(installed) {
    // Only the address is kept, so forms must outlive this scope. Scopes nest: with A installed, a
    // scope for B saves A and puts it back at its end, which requires scopes to end in reverse
    // order.
    installed = &forms;
}

ScopedForms::~ScopedForms() {
    installed = saved_;
}

}  // namespace zel
