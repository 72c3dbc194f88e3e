#pragma once
// The bind phone screen: the app's first screen. Request a verification code for the typed
// phone number, activate the token with the code received, store the binding and follow the
// segue "jump2main" to the main tab view.
#include <functional>
#include <memory>

#include "screens/Outcomes.h"
#include "screens/PhoneViewController.h"
#include "service/UseCases.h"
#include "ui/View.h"
#include "ui/ViewController.h"

namespace zel {

class ZelBindPhoneViewController : public PhoneViewController {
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
    // Points the outlets (txtPhone, txtSecCode) at the form's views and gives the controls their
    // titles (kSendCodeTitle, kBindPhoneTitle) and actions. The face's form calls it once, when
    // the view loads.
    void connect(const Outlets& outlets);

    // The segue "jump2main": makes its destination, the main tab view (set by the app, which
    // knows the screens' arrangement). A successful bind makes it the window's root.
    std::function<std::shared_ptr<ui::ViewController>()> jump2main;

    // Starts monitoring the service host, then calibrates the clock (whatever the network
    // state flag says).
    void viewDidLoad() override;

    // Actions. The request runs through the face's worker (ui/Worker.h) with `sender` (may be
    // null) disabled meanwhile; `done`, when given, is told the outcome after the alert is shown
    // or the segue followed.
    void BtnSendCode(ui::Control* sender, OutcomeHandler<SendCodeOutcome> done = {});
    void BtnBindPhone(ui::Control* sender, OutcomeHandler<BindOutcome> done = {});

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
