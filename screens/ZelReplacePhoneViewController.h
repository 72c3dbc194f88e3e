#pragma once
// The replace phone screen (a tab of the main tab view): request a verification code and
// activate again for the typed phone number; on success the new binding replaces the stored one
// and tab 0 (the password screen) is selected. It never reads the network state flag.
#include <cstddef>
#include <memory>

#include "screens/Outcomes.h"
#include "screens/PhoneViewController.h"
#include "ui/View.h"
#include "ui/ViewController.h"

namespace zel {

class ZelReplacePhoneViewController : public PhoneViewController {
public:
    ZelReplacePhoneViewController();

    // The views of the screen's form, bound by connect(), as on the bind phone screen.
    struct Outlets {
        ui::Control& background;
        ui::TextField& txtPhone;
        ui::TextField& txtSecCode;
        ui::Button& btnSendCode;
        ui::Button& btnBindPhone;
    };
    // Points the outlets (txtPhone, txtSecCode) at the form's views and gives the controls the
    // bind phone screen's titles and this screen's actions. The face's form calls it once, when
    // the view loads.
    void connect(const Outlets& outlets);

    // With a bound phone number: shows it in txtPhone and starts monitoring the service host.
    // Without one: neither (the field keeps the form's text). No calibration.
    void viewDidLoad() override;

    // Actions, as the bind phone screen's (the request through the face's worker, `sender`
    // disabled meanwhile, `done` told the outcome at the end). Never NoNetwork here.
    void btnSendCode(ui::Control* sender, OutcomeHandler<SendCodeOutcome> done = {});
    void btnBindPhone(ui::Control* sender, OutcomeHandler<BindOutcome> done = {});

    // The tab selected after a successful replacement: the password screen.
    static constexpr std::size_t kPasswordTab = 0;

    // The alerts and the control titles are the bind phone screen's
    // (ZelBindPhoneViewController::kSentTitle, ...).

protected:
    std::unique_ptr<ui::Form> loadForm() override;
};

}  // namespace zel
