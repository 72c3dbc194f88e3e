#pragma once
// The bind phone screen: the storyboard's first screen. Request a verification code for the
// typed phone number, activate the token with the code received, store the binding and follow
// the segue "jump2main" to the main tab view.
#include "ui/ViewController.h"

namespace zel {

class ZelBindPhoneViewController : public ui::ViewController {
public:
    ZelBindPhoneViewController();

    // Outlets (weak; connected by the storyboard).
    ui::TextField* txtPhone = nullptr;
    ui::TextField* txtSecCode = nullptr;

    void viewDidLoad() override;
    void didReceiveMemoryWarning() override;

    // Actions; the sender is ignored.
    void BtnSendCode(ui::Control* sender);
    void BtnBindPhone(ui::Control* sender);
    // Stores txtPhone as the bound phone number, then txtSecCode as the verification code.
    void savePhoneSn2Mem();
    // Both text fields give up the keyboard.
    void hidePad();
    // A touch on the background: hidePad.
    void backHidePad(ui::Control* sender);
};

}  // namespace zel
