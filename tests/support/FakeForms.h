#pragma once
// The screens' fake views for tests: forms of plain ui:: views that record what the screen did
// to them (every text a label was given, every enabled state of a control, every tap), bound
// to the screen through its typed connect() as every face's forms are. A test installs
// FakeForms (ScopedForms), drives a screen through the controls of its view (viewOf(screen))
// and reads the outcome, the alerts and the views.
//
// Header-only: the tests that use it link the screens already.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "screens/Forms.h"
#include "screens/MavHelpViewController.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "screens/ZelReplacePhoneViewController.h"

namespace zel::test {

// A label that keeps every text it was given, in order.
class RecordingLabel final : public ui::Label {
public:
    void setText(const std::string& text) override {
        ui::Label::setText(text);
        texts.push_back(text);
    }
    std::vector<std::string> texts;
};

// A button that keeps every enabled state it was given and counts its taps.
class RecordingButton final : public ui::Button {
public:
    void setEnabled(bool enabled) override {
        ui::Button::setEnabled(enabled);
        enabledStates.push_back(enabled);
    }
    // A user's tap: nothing while the button is disabled, as on a window.
    void tap() {
        ++taps;
        if (isEnabled()) {
            sendActions();
        }
    }
    std::vector<bool> enabledStates;
    int taps = 0;
};

struct FakeBindView final : ui::Form {
    ui::Control background;
    ui::TextField txtPhone;
    ui::TextField txtSecCode;
    RecordingButton BtnSendCode;
    RecordingButton BtnBindPhone;
};

struct FakeReplaceView final : ui::Form {
    ui::Control background;
    ui::TextField txtPhone;
    ui::TextField txtSecCode;
    RecordingButton btnSendCode;
    RecordingButton btnBindPhone;
};

struct FakePassView final : ui::Form {
    RecordingLabel lblPass;
    RecordingLabel lblTime;
    ui::ImageView imgInfoBack;
    RecordingLabel lblUserId;
    RecordingLabel lblNextPass;
    RecordingLabel lblClockNotice;
    RecordingLabel lblBindNotice;
    RecordingButton RefrestOtp;
    RecordingButton btnDisInfo;
    RecordingButton btnDisHelp;
};

struct FakeHelpView final : ui::Form {
    ui::WebView webView;
};

class FakeForms final : public Forms {
public:
    // The text the replace phone screen's phone field has before the screen loads (a form's
    // own text).
    std::string replacePhoneText;

    std::unique_ptr<ui::Form> build(ZelBindPhoneViewController& screen) override {
        auto view = std::make_unique<FakeBindView>();
        screen.connect({.background = view->background,
                        .txtPhone = view->txtPhone,
                        .txtSecCode = view->txtSecCode,
                        .BtnSendCode = view->BtnSendCode,
                        .BtnBindPhone = view->BtnBindPhone});
        return view;
    }
    std::unique_ptr<ui::Form> build(ZelPassViewController& screen) override {
        auto view = std::make_unique<FakePassView>();
        screen.connect({.lblPass = view->lblPass,
                        .lblTime = view->lblTime,
                        .imgInfoBack = view->imgInfoBack,
                        .lblUserId = view->lblUserId,
                        .lblNextPass = view->lblNextPass,
                        .lblClockNotice = view->lblClockNotice,
                        .lblBindNotice = view->lblBindNotice,
                        .RefrestOtp = view->RefrestOtp,
                        .btnDisInfo = view->btnDisInfo,
                        .btnDisHelp = view->btnDisHelp});
        return view;
    }
    std::unique_ptr<ui::Form> build(ZelReplacePhoneViewController& screen) override {
        auto view = std::make_unique<FakeReplaceView>();
        view->txtPhone.setText(replacePhoneText);
        screen.connect({.background = view->background,
                        .txtPhone = view->txtPhone,
                        .txtSecCode = view->txtSecCode,
                        .btnSendCode = view->btnSendCode,
                        .btnBindPhone = view->btnBindPhone});
        return view;
    }
    std::unique_ptr<ui::Form> build(MavHelpViewController& screen) override {
        auto view = std::make_unique<FakeHelpView>();
        screen.connect({.webView = view->webView});
        return view;
    }
    std::unique_ptr<ui::Form> build(ui::TabBarController& /*mainView*/) override {
        return std::make_unique<ui::Form>();
    }
};

namespace detail {
template <typename View>
View& fakeViewOf(ui::ViewController& screen) {
    screen.loadViewIfNeeded();
    if (auto* view = dynamic_cast<View*>(screen.form())) {
        return *view;
    }
    ADD_FAILURE() << "the screen's form is no fake view (FakeForms not installed?)";
    static View none;
    return none;
}
}  // namespace detail

// The fake view of `screen`, its view loaded first when needed.
inline FakeBindView& viewOf(ZelBindPhoneViewController& screen) {
    return detail::fakeViewOf<FakeBindView>(screen);
}
inline FakeReplaceView& viewOf(ZelReplacePhoneViewController& screen) {
    return detail::fakeViewOf<FakeReplaceView>(screen);
}
inline FakePassView& viewOf(ZelPassViewController& screen) {
    return detail::fakeViewOf<FakePassView>(screen);
}
inline FakeHelpView& viewOf(MavHelpViewController& screen) {
    return detail::fakeViewOf<FakeHelpView>(screen);
}

}  // namespace zel::test
