#include <optional>
#include <ostream>

#include "cli/AppSession.h"
#include "cli/PhoneScreens.h"
#include "cli/Verbs.h"
#include "screens/ZelBindPhoneViewController.h"
#include "term/NetworkWait.h"

namespace zel::cli {

int sendCodeVerb(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
                 std::ostream& err) {
    AppSession session(out);
    if (!session.launch(err)) {
        return kExitFailure;
    }
    std::optional<SendCodeOutcome> outcome;
    auto record = [&outcome](SendCodeOutcome o) { outcome = o; };
    if (!session.bound()) {
        auto* screen = session.loadedRoot<ZelBindPhoneViewController>();
        if (screen == nullptr || screen->txtPhone == nullptr) {
            err << "zeltoken: the bind phone screen is missing\n";
            return kExitFailure;
        }
        screen->txtPhone->setText(args[0]);
        // The screen reads the network state flag; its monitor started when its view loaded.
        (void)term::waitForNetworkState();
        screen->BtnSendCode(nullptr, record);
    } else {
        auto* screen = openReplaceScreen(session);
        if (screen == nullptr || screen->txtPhone == nullptr) {
            err << "zeltoken: the replace phone screen is missing\n";
            return kExitFailure;
        }
        screen->txtPhone->setText(args[0]);
        screen->btnSendCode(nullptr, record);
    }
    // The face has printed the alert. The terminal face runs requests at once, so the outcome
    // is in by now.
    return outcome ? exitStatus(*outcome) : kExitFailure;
}

}  // namespace zel::cli
