#include "screens/PhoneViewController.h"

namespace zel {

namespace {

std::string fieldText(const ui::TextField* field) {
    return field != nullptr ? field->text() : "";
}

}  // namespace

void PhoneViewController::connectFields(ui::Control& background, ui::TextField& phone,
                                        ui::TextField& code, ui::Button& sendCode,
                                        ui::Button& bindPhone) {
    txtPhone = &phone;
    txtSecCode = &code;
    sendCode.setTitle(kSendCodeTitle);
    bindPhone.setTitle(kBindPhoneTitle);
    background.setAction([this](ui::Control& sender) { backHidePad(&sender); });
}

std::string PhoneViewController::phoneText() const {
    return fieldText(txtPhone);
}

std::string PhoneViewController::codeText() const {
    return fieldText(txtSecCode);
}

void PhoneViewController::showAlert(const AlertText& text) {
    if (text.title != nullptr) {
        ui::AlertView(text.title, text.message, this, alertText::kOk).show();
    }
}

void PhoneViewController::hidePad() {
    if (txtPhone != nullptr) {
        (void)txtPhone->resignFirstResponder();
    }
    if (txtSecCode != nullptr) {
        (void)txtSecCode->resignFirstResponder();
    }
}

void PhoneViewController::backHidePad(ui::Control* /*sender*/) {
    hidePad();
}

void PhoneViewController::alertViewClickedButtonAtIndex(const ui::AlertView& /*alert*/,
                                                        std::int64_t /*index*/) {}

}  // namespace zel
