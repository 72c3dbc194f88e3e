#include "screens/ZelReplacePhoneViewController.h"

#include "core/TokenStore.h"
#include "screens/Forms.h"
#include "screens/ZelBindPhoneViewController.h"
#include "service/ActivationRequest.h"
#include "service/MavTools.h"
#include "ui/Worker.h"

namespace zel {

namespace {

// The same alerts as on the bind phone screen.
using BindScreen = ZelBindPhoneViewController;

std::string enteredText(const ui::TextField* field) {
    return field != nullptr ? field->text() : "";
}

}  // namespace

ZelReplacePhoneViewController::ZelReplacePhoneViewController() = default;

std::unique_ptr<ui::Form> ZelReplacePhoneViewController::loadForm() {
    return installedForms().build(*this);
}

void ZelReplacePhoneViewController::connect(const Outlets& outlets) {
    txtPhone = &outlets.txtPhone;
    txtSecCode = &outlets.txtSecCode;
    outlets.btnSendCode.setTitle(BindScreen::kSendCodeTitle);
    outlets.btnBindPhone.setTitle(BindScreen::kBindPhoneTitle);
    outlets.background.setAction([this](ui::Control& sender) { backHidePad(&sender); });
    outlets.btnSendCode.setAction([this](ui::Control& sender) { btnSendCode(&sender); });
    outlets.btnBindPhone.setAction([this](ui::Control& sender) { btnBindPhone(&sender); });
}

void ZelReplacePhoneViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    const std::string phone = TokenStore::current().boundPhone();
    if (phone.empty()) {
        return;  // the field keeps the form's text
    }
    if (txtPhone != nullptr) {
        txtPhone->setText(phone);
    }
    MavTools::IsExistenceNetwork();
}

void ZelReplacePhoneViewController::didReceiveMemoryWarning() {
    ui::ViewController::didReceiveMemoryWarning();
}

void ZelReplacePhoneViewController::btnSendCode(ui::Control* sender,
                                                OutcomeHandler<SendCodeOutcome> done) {
    hidePad();
    // No look at the network state flag: without a network the request simply fails.
    ui::runRequest<SendCodeOutcome>(
        sender, delegateToken(),
        [phone = enteredText(txtPhone)] { return usecases::sendCode(phone); },
        [this, done](SendCodeOutcome outcome) {
            const AlertText text = alertFor(outcome);
            ui::AlertView(text.title, text.message, this, BindScreen::kOk).show();
            if (done) {
                done(outcome);
            }
        });
}

void ZelReplacePhoneViewController::btnBindPhone(ui::Control* sender,
                                                 OutcomeHandler<BindOutcome> done) {
    hidePad();
    ui::runRequest<BindOutcome>(
        sender, delegateToken(),
        [phone = enteredText(txtPhone), code = enteredText(txtSecCode)] {
            // Refused or NotSaved leave the earlier binding in force, and the screen with it.
            return usecases::bindPhone(phone, code);
        },
        [this, done](BindOutcome outcome) {
            if (outcome == BindOutcome::Bound) {
                if (ui::TabBarController* tabs = tabBarController(); tabs != nullptr) {
                    tabs->setSelectedIndex(kPasswordTab);
                }
            } else {
                const AlertText text = alertFor(outcome);
                ui::AlertView(text.title, text.message, this, BindScreen::kOk).show();
            }
            if (done) {
                done(outcome);
            }
        });
}

void ZelReplacePhoneViewController::backHidePad(ui::Control* /*sender*/) {
    hidePad();
}

bool ZelReplacePhoneViewController::savePhoneSn2Mem() {
    const Status saved = storeBinding(enteredText(txtPhone), enteredText(txtSecCode));
    if (!saved) {
        // The service took the activation, this machine could not keep it: the earlier
        // binding stays, and the screen with it.
        ui::AlertView(BindScreen::kVerifyFailedTitle, alertText::kBindingNotSaved, this,
                      BindScreen::kOk)
            .show();
    }
    return saved.ok();
}

void ZelReplacePhoneViewController::hidePad() {
    if (txtPhone != nullptr) {
        (void)txtPhone->resignFirstResponder();
    }
    if (txtSecCode != nullptr) {
        (void)txtSecCode->resignFirstResponder();
    }
}

void ZelReplacePhoneViewController::alertViewClickedButtonAtIndex(const ui::AlertView& /*alert*/,
                                                                  std::int64_t /*index*/) {}

}  // namespace zel
