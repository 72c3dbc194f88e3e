#include "screens/ZelBindPhoneViewController.h"

#include "screens/ActivationRequest.h"
#include "service/MavTools.h"

namespace zel {

namespace {

std::string textOf(const ui::TextField* field) {
    return field != nullptr ? field->text() : "";
}

}  // namespace

ZelBindPhoneViewController::ZelBindPhoneViewController() {
    registerOutlet("txtPhone", txtPhone);
    registerOutlet("txtSecCode", txtSecCode);
    registerAction("BtnSendCode", [this](ui::Control* sender) { BtnSendCode(sender); });
    registerAction("BtnBindPhone", [this](ui::Control* sender) { BtnBindPhone(sender); });
    registerAction("backHidePad", [this](ui::Control* sender) { backHidePad(sender); });
}

void ZelBindPhoneViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    MavTools::IsExistenceNetwork();
    // The monitor has not reported yet; calibration goes ahead without it.
    (void)MavTools::getServerTime();
}

void ZelBindPhoneViewController::didReceiveMemoryWarning() {
    ui::ViewController::didReceiveMemoryWarning();
}

void ZelBindPhoneViewController::BtnSendCode(ui::Control* /*sender*/) {
    hidePad();
    if (!MavTools::NetState()) {
        ui::AlertView(kSendFailedTitle, kCheckNetworkMessage, this, kOk).show();
        return;
    }
    const bool sent = MavTools::sendPhoneCode(textOf(txtPhone));
    ui::AlertView(sent ? kSentTitle : kSendFailedTitle, "", this, kOk).show();
}

void ZelBindPhoneViewController::BtnBindPhone(ui::Control* /*sender*/) {
    hidePad();
    if (!MavTools::NetState()) {
        ui::AlertView(kVerifyFailedTitle, kCheckNetworkMessage, this, kOk).show();
        return;
    }
    if (!sendActivationRequest(textOf(txtPhone), textOf(txtSecCode))) {
        ui::AlertView(kVerifyFailedTitle, kCheckCodeMessage, this, kOk).show();
        return;
    }
    if (!savePhoneSn2Mem()) {
        return;
    }
    (void)performSegueWithIdentifier(kJump2MainSegue, this);
}

bool ZelBindPhoneViewController::savePhoneSn2Mem() {
    const Status saved = storeBinding(textOf(txtPhone), textOf(txtSecCode));
    if (!saved) {
        // The service took the activation, this machine could not keep it: the earlier
        // binding stays, and the screen with it.
        ui::AlertView(kVerifyFailedTitle, bindingNotSavedMessage(), this, kOk).show();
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
