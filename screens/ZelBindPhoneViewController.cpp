// handed over: implemented by the bind/replace work
#include "screens/ZelBindPhoneViewController.h"

namespace zel {

ZelBindPhoneViewController::ZelBindPhoneViewController() {
    registerOutlet("txtPhone", txtPhone);
    registerOutlet("txtSecCode", txtSecCode);
    registerAction("BtnSendCode", [this](ui::Control* sender) { BtnSendCode(sender); });
    registerAction("BtnBindPhone", [this](ui::Control* sender) { BtnBindPhone(sender); });
    registerAction("backHidePad", [this](ui::Control* sender) { backHidePad(sender); });
}

void ZelBindPhoneViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
}

void ZelBindPhoneViewController::didReceiveMemoryWarning() {
    ui::ViewController::didReceiveMemoryWarning();
}

void ZelBindPhoneViewController::BtnSendCode(ui::Control* /*sender*/) {}

void ZelBindPhoneViewController::BtnBindPhone(ui::Control* /*sender*/) {}

void ZelBindPhoneViewController::savePhoneSn2Mem() {}

void ZelBindPhoneViewController::hidePad() {}

void ZelBindPhoneViewController::backHidePad(ui::Control* /*sender*/) {}

}  // namespace zel
