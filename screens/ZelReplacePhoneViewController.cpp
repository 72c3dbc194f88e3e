/*
 * Fills the replace phone form with the number now bound and turns its two buttons into service
 * requests. Each button's action hides the keyboard, copies the typed text and hands the use case
 * to the worker through runRequest; a second callback then brings the outcome to the screen. A
 * successful bind moves on to the password tab, while its other outcomes, and those of a code
 * request, end in an alert.
 */
#include "screens/ZelReplacePhoneViewController.h"

#include "core/TokenStore.h"
#include "screens/Forms.h"
#include "service/MavTools.h"
#include "service/UseCases.h"
#include "ui/Worker.h"

namespace zel {

ZelReplacePhoneViewController::ZelReplacePhoneViewController() = default;

std::unique_ptr<ui::Form> ZelReplacePhoneViewController::loadForm() {
    return installedForms().build(*this);
}

void ZelReplacePhoneViewController::connect(const Outlets& outlets) {
    connectFields(outlets.background, outlets.txtPhone, outlets.txtSecCode, outlets.btnSendCode,
                  outlets.btnBindPhone);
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

void ZelReplacePhoneViewController::btnSendCode(ui::Control* sender,
                                                OutcomeHandler<SendCodeOutcome> done) {
    hidePad();
    // No look at the network state flag: without a network the request simply fails.
    ui::runRequest<SendCodeOutcome>(
        sender, delegateToken(), [phone = phoneText()] { return usecases::sendCode(phone); },
        [this, done](SendCodeOutcome outcome) {
            showAlert(alertFor(outcome));
            if (done) {
                done(outcome);
            }
        });
}

void ZelReplacePhoneViewController::btnBindPhone(ui::Control* sender,
                                                 OutcomeHandler<BindOutcome> done) {
    hidePad();
    // The phone and the code are captured by value as the request is made, so the work function
    // reads no text field and later typing cannot change what is bound.
    ui::runRequest<BindOutcome>(
        sender, delegateToken(),
        [phone = phoneText(), code = codeText()] {
            // Refused or NotSaved leave the earlier binding in force, and the screen with it.
            return usecases::bindPhone(phone, code);
        },
        [this, done](BindOutcome outcome) {
            // Success shows no alert: the change of tab is the sign of it. Outside a tab bar
            // controller nothing is selected, yet `done` is still told Bound.
            if (outcome == BindOutcome::Bound) {
                if (ui::TabBarController* tabs = tabBarController(); tabs != nullptr) {
                    tabs->setSelectedIndex(kPasswordTab);
                }
            } else {
                showAlert(alertFor(outcome));
            }
            if (done) {
                done(outcome);
            }
        });
}

}  // namespace zel
