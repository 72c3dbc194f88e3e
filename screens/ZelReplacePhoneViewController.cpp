// handed over: implemented by the bind/replace work
#include "screens/ZelReplacePhoneViewController.h"

namespace zel {

ZelReplacePhoneViewController::ZelReplacePhoneViewController() {
    registerOutlet("txtPhone", txtPhone);
    registerOutlet("txtSecCode", txtSecCode);
    registerAction("btnSendCode", [this](ui::Control* sender) { btnSendCode(sender); });
    registerAction("btnBindPhone", [this](ui::Control* sender) { btnBindPhone(sender); });
    registerAction("backHidePad", [this](ui::Control* sender) { backHidePad(sender); });
}

void ZelReplacePhoneViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
}

void ZelReplacePhoneViewController::didReceiveMemoryWarning() {
    ui::ViewController::didReceiveMemoryWarning();
}

void ZelReplacePhoneViewController::btnSendCode(ui::Control* /*sender*/) {}

void ZelReplacePhoneViewController::btnBindPhone(ui::Control* /*sender*/) {}

void ZelReplacePhoneViewController::backHidePad(ui::Control* /*sender*/) {}

void ZelReplacePhoneViewController::savePhoneSn2Mem() {}

void ZelReplacePhoneViewController::hidePad() {}

}  // namespace zel
