#pragma once
// The bind phone screen: the app's first screen. Request a verification code for the typed
// phone number, activate the token with the code received, store the binding and follow the
// segue "jump2main" to the main tab view.
#include <cstdint>
#include <functional>
#include <memory>

#include "screens/Outcomes.h"
#include "service/UseCases.h"
#include "ui/AlertView.h"
#include "ui/View.h"
#include "ui/ViewController.h"

namespace zel {

class ZelBindPhoneViewController : public ui::ViewController, public ui::AlertViewDelegate {
public:
    ZelBindPhoneViewController();

    // The views of the screen's form, bound by connect(): every outlet and the control of every
    // action (`background`: a touch on it hides the keyboard).
    struct Outlets {
        ui::Control& background;
        ui::TextField& txtPhone;
        ui::TextField& txtSecCode;
        ui::Button& BtnSendCode;
        ui::Button& BtnBindPhone;
    };
    // Points the outlets at the form's views and gives the controls their titles and actions.
    // The face's form calls it once, when the view loads.
    void connect(const Outlets& outlets);

    // Outlets (weak; null until the view loads).
    ui::TextField* txtPhone = nullptr;
    ui::TextField* txtSecCode = nullptr;

    // The segue "jump2main": makes its destination, the main tab view (set by the app, which
    // knows the screens' arrangement). A successful bind makes it the window's root.
    std::function<std::shared_ptr<ui::ViewController>()> jump2main;

    // Starts monitoring the service host, then calibrates the clock (whatever the network
    // state flag says).
    void viewDidLoad() override;
    void didReceiveMemoryWarning() override;

    // Actions. The request runs through the face's worker (ui/Worker.h) with `sender` (may be
    // null) disabled meanwhile; `done`, when given, is told the outcome after the alert is shown
    // or the segue followed.
    void BtnSendCode(ui::Control* sender, OutcomeHandler<SendCodeOutcome> done = {});
    void BtnBindPhone(ui::Control* sender, OutcomeHandler<BindOutcome> done = {});
    // Stores the binding of txtPhone and txtSecCode, whole or not at all; false, after the
    // failure alert, when it could not be saved.
    bool savePhoneSn2Mem();
    // Both text fields give up the keyboard.
    void hidePad();
    // A touch on the background: hidePad.
    void backHidePad(ui::Control* sender);

    // The screen is its alerts' delegate; closing one has no further effect.
    void alertViewClickedButtonAtIndex(const ui::AlertView& alert, std::int64_t index) override;

    // Control titles, for every face (the replace phone screen's too).
    static constexpr const char* kSendCodeTitle = "获取验证码";
    static constexpr const char* kBindPhoneTitle = "绑定";

    // The screen's actions look at the network state flag before they ask the service.
    static constexpr usecases::NetworkGate kNetworkGate = usecases::NetworkGate::StateFlag;

    // Alert texts: those of the outcomes (alertFor in service/Outcomes.h), which the replace
    // phone screen shows too.
    static constexpr const char* kSentTitle = alertText::kSent;
    static constexpr const char* kSendFailedTitle = alertText::kSendFailed;
    static constexpr const char* kVerifyFailedTitle = alertText::kVerifyFailed;
    static constexpr const char* kCheckNetworkMessage = alertText::kCheckNetwork;
    static constexpr const char* kCheckCodeMessage = alertText::kCheckCode;
    static constexpr const char* kOk = alertText::kOk;

protected:
    std::unique_ptr<ui::Form> loadForm() override;
};

}  // namespace zel
