#pragma once
// The replace phone screen (a tab of the main tab view): request a verification code and
// activate again for the typed phone number; on success the new binding replaces the stored one
// and tab 0 (the password screen) is selected.
#include "ui/ViewController.h"

namespace zel {

class ZelReplacePhoneViewController : public ui::ViewController {
public:
    ZelReplacePhoneViewController();

    // Outlets (weak; connected by the storyboard).
    ui::TextField* txtPhone = nullptr;
    ui::TextField* txtSecCode = nullptr;

    void viewDidLoad() override;
    void didReceiveMemoryWarning() override;

    // Actions; the sender is ignored.
    void btnSendCode(ui::Control* sender);
    void btnBindPhone(ui::Control* sender);
    // A touch on the background: hidePad.
    void backHidePad(ui::Control* sender);
    // Stores txtPhone as the bound phone number, then txtSecCode as the verification code.
    void savePhoneSn2Mem();
    // Both text fields give up the keyboard.
    void hidePad();
};

}  // namespace zel
