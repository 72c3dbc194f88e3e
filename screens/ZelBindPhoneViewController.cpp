#include "screens/ZelBindPhoneViewController.h"

#include "screens/Forms.h"
#include "service/MavTools.h"
#include "ui/Application.h"
#include "ui/Worker.h"

namespace zel {

ZelBindPhoneViewController::ZelBindPhoneViewController() = default;

std::unique_ptr<ui::Form> ZelBindPhoneViewController::loadForm() {
    return installedForms().build(*this);
}

void ZelBindPhoneViewController::connect(const Outlets& outlets) {
    connectFields(outlets.background, outlets.txtPhone, outlets.txtSecCode, outlets.BtnSendCode,
                  outlets.BtnBindPhone);
    outlets.BtnSendCode.setAction([this](ui::Control& sender) { BtnSendCode(&sender); });
    outlets.BtnBindPhone.setAction([this](ui::Control& sender) { BtnBindPhone(&sender); });
}

void ZelBindPhoneViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    MavTools::IsExistenceNetwork();
    // The monitor has not reported yet; calibration goes ahead without it.
    ui::runRequest<CalibrateOutcome>(
        nullptr, delegateToken(), [] { return usecases::calibrate(); }, [](CalibrateOutcome) {},
        ui::Hold::Nothing);
}

void ZelBindPhoneViewController::BtnSendCode(ui::Control* sender,
                                             OutcomeHandler<SendCodeOutcome> done) {
    hidePad();
    auto finish = [this, done](SendCodeOutcome outcome) {
        showAlert(alertFor(outcome));
        if (done) {
            done(outcome);
        }
    };
    if (!usecases::networkAllows(kNetworkGate)) {
        finish(SendCodeOutcome::NoNetwork);
        return;
    }
    ui::runRequest<SendCodeOutcome>(
        sender, delegateToken(), [phone = phoneText()] { return usecases::sendCode(phone); },
        finish);
}

void ZelBindPhoneViewController::BtnBindPhone(ui::Control* sender,
                                              OutcomeHandler<BindOutcome> done) {
    hidePad();
    auto finish = [this, done](BindOutcome outcome) {
        if (outcome == BindOutcome::Bound) {
            // The segue replaces the window's root; this screen lives on until the next switch.
            const auto& window = ui::Application::shared().window();
            if (jump2main && window != nullptr) {
                window->setRootViewController(jump2main());
            }
        } else {
            showAlert(alertFor(outcome));
        }
        if (done) {
            done(outcome);
        }
    };
    if (!usecases::networkAllows(kNetworkGate)) {
        finish(BindOutcome::NoNetwork);
        return;
    }
    // The binding is stored with the texts as they were when the button was tapped, before the
    // segue; a binding this machine cannot keep leaves the earlier one, and the screen with it.
    ui::runRequest<BindOutcome>(
        sender, delegateToken(),
        [phone = phoneText(), code = codeText()] { return usecases::bindPhone(phone, code); },
        finish);
}

}  // namespace zel
