#include "screens/ZelBindPhoneViewController.h"

#include "screens/Forms.h"
#include "service/ActivationRequest.h"
#include "service/MavTools.h"
#include "ui/Application.h"
#include "ui/Worker.h"

namespace zel {

namespace {

std::string textOf(const ui::TextField* field) {
    return field != nullptr ? field->text() : "";
}

}  // namespace

ZelBindPhoneViewController::ZelBindPhoneViewController() = default;

std::unique_ptr<ui::Form> ZelBindPhoneViewController::loadForm() {
    return installedForms().build(*this);
}

void ZelBindPhoneViewController::connect(const Outlets& outlets) {
    txtPhone = &outlets.txtPhone;
    txtSecCode = &outlets.txtSecCode;
    outlets.BtnSendCode.setTitle(kSendCodeTitle);
    outlets.BtnBindPhone.setTitle(kBindPhoneTitle);
    outlets.background.setAction([this](ui::Control& sender) { backHidePad(&sender); });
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

void ZelBindPhoneViewController::didReceiveMemoryWarning() {
    ui::ViewController::didReceiveMemoryWarning();
}

void ZelBindPhoneViewController::BtnSendCode(ui::Control* sender,
                                             OutcomeHandler<SendCodeOutcome> done) {
    hidePad();
    auto finish = [this, done](SendCodeOutcome outcome) {
        const AlertText text = alertFor(outcome);
        ui::AlertView(text.title, text.message, this, kOk).show();
        if (done) {
            done(outcome);
        }
    };
    if (!usecases::networkAllows(kNetworkGate)) {
        finish(SendCodeOutcome::NoNetwork);
        return;
    }
    ui::runRequest<SendCodeOutcome>(
        sender, delegateToken(), [phone = textOf(txtPhone)] { return usecases::sendCode(phone); },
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
            const AlertText text = alertFor(outcome);
            ui::AlertView(text.title, text.message, this, kOk).show();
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
        [phone = textOf(txtPhone), code = textOf(txtSecCode)] {
            return usecases::bindPhone(phone, code);
        },
        finish);
}

bool ZelBindPhoneViewController::savePhoneSn2Mem() {
    const Status saved = storeBinding(textOf(txtPhone), textOf(txtSecCode));
    if (!saved) {
        // The service took the activation, this machine could not keep it: the earlier
        // binding stays, and the screen with it.
        ui::AlertView(kVerifyFailedTitle, alertText::kBindingNotSaved, this, kOk).show();
    }
    return saved.ok();
}

void ZelBindPhoneViewController::hidePad() {
    if (txtPhone != nullptr) {
        (void)txtPhone->resignFirstResponder();
    }
    if (txtSecCode != nullptr) {
        (void)txtSecCode->resignFirstResponder();
    }
}

void ZelBindPhoneViewController::backHidePad(ui::Control* /*sender*/) {
    hidePad();
}

void ZelBindPhoneViewController::alertViewClickedButtonAtIndex(const ui::AlertView& /*alert*/,
                                                               std::int64_t /*index*/) {}

}  // namespace zel
