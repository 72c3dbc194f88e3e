#include <ostream>

#include "cli/AppSession.h"
#include "cli/PhoneScreens.h"
#include "cli/Verbs.h"
#include "screens/ZelBindPhoneViewController.h"
#include "term/NetworkWait.h"
#include "ui/Headless.h"

namespace zel::cli {

int sendCodeVerb(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
                 std::ostream& err) {
    AppSession session(out);
    if (!session.launch(err)) {
        return kExitFailure;
    }
    const std::size_t alertsBefore = session.alerts().size();
    if (!session.bound()) {
        auto* screen = session.loadedRoot<ZelBindPhoneViewController>();
        if (screen == nullptr || screen->txtPhone == nullptr) {
            err << "zeltoken: the bind phone screen is missing\n";
            return kExitFailure;
        }
        screen->txtPhone->setText(args[0]);
        // The screen reads the network state flag; its monitor started when its view loaded.
        (void)term::waitForNetworkState();
        (void)ui::tapControl(*screen, "BtnSendCode");
    } else {
        auto* screen = openReplaceScreen(session);
        if (screen == nullptr || screen->txtPhone == nullptr) {
            err << "zeltoken: the replace phone screen is missing\n";
            return kExitFailure;
        }
        screen->txtPhone->setText(args[0]);
        (void)ui::tapControl(*screen, "btnSendCode");
    }
    // The face has printed the alert; its title tells the outcome.
    const auto& alerts = session.alerts();
    const bool sent = alerts.size() > alertsBefore &&
                      alerts.back().title() == ZelBindPhoneViewController::kSentTitle;
    return sent ? kExitOk : kExitFailure;
}

}  // namespace zel::cli
