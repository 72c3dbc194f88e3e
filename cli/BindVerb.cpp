#include <ostream>

#include "cli/AppSession.h"
#include "cli/PhoneScreens.h"
#include "cli/Verbs.h"
#include "core/TokenCode.h"
#include "core/TokenStore.h"
#include "platform/Platform.h"
#include "screens/ZelBindPhoneViewController.h"
#include "term/NetworkWait.h"
#include "ui/Headless.h"

namespace zel::cli {

int bindVerb(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
             std::ostream& err) {
    AppSession session(out);
    if (!session.launch(err)) {
        return kExitFailure;
    }
    const std::size_t alertsBefore = session.alerts().size();
    bool activated = false;
    if (!session.bound()) {
        auto* screen = session.loadedRoot<ZelBindPhoneViewController>();
        if (screen == nullptr || screen->txtPhone == nullptr || screen->txtSecCode == nullptr) {
            err << "zeltoken: the bind phone screen is missing\n";
            return kExitFailure;
        }
        screen->txtPhone->setText(args[0]);
        screen->txtSecCode->setText(args[1]);
        (void)term::waitForNetworkState();
        (void)ui::tapControl(*screen, "BtnBindPhone");
        // Success stores the binding and follows the segue to the main tab view.
        activated = session.alerts().size() == alertsBefore && session.bound();
    } else {
        auto* screen = openReplaceScreen(session);
        if (screen == nullptr || screen->txtPhone == nullptr || screen->txtSecCode == nullptr) {
            err << "zeltoken: the replace phone screen is missing\n";
            return kExitFailure;
        }
        screen->txtPhone->setText(args[0]);
        screen->txtSecCode->setText(args[1]);
        (void)ui::tapControl(*screen, "btnBindPhone");
        // Success stores the new binding and selects the password tab.
        activated =
            session.alerts().size() == alertsBefore &&
            session.mainView()->selectedIndex() == ZelReplacePhoneViewController::kPasswordTab;
    }
    if (!activated) {
        return kExitFailure;  // the face has printed the alert
    }
    // What the password screen shows now, as `zeltoken code` prints it.
    TokenStore store = TokenStore::current();
    Result<std::string> code =
        readTokenCode(store, *platform().clock, platform().settings->tokenEpoch);
    if (!code) {
        err << "zeltoken: bound, but the new binding cannot be read back: " << code.error() << '\n';
        return kExitFailure;
    }
    out << code.value() << '\n';
    return kExitOk;
}

}  // namespace zel::cli
