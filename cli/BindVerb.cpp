#include <optional>
#include <ostream>

#include "cli/AppSession.h"
#include "cli/PhoneScreens.h"
#include "cli/Verbs.h"
#include "core/TokenCode.h"
#include "core/TokenStore.h"
#include "platform/Platform.h"
#include "screens/ZelBindPhoneViewController.h"
#include "term/NetworkWait.h"

namespace zel::cli {

int bindVerb(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
             std::ostream& err) {
    AppSession session(out);
    if (!session.launch(err)) {
        return kExitFailure;
    }
    std::optional<BindOutcome> outcome;
    auto record = [&outcome](BindOutcome o) { outcome = o; };
    if (!session.bound()) {
        auto* screen = session.loadedRoot<ZelBindPhoneViewController>();
        if (screen == nullptr || screen->txtPhone == nullptr || screen->txtSecCode == nullptr) {
            err << "zeltoken: the bind phone screen is missing\n";
            return kExitFailure;
        }
        screen->txtPhone->setText(args[0]);
        screen->txtSecCode->setText(args[1]);
        (void)term::waitForNetworkState();
        // Success stores the binding and follows the segue to the main tab view.
        screen->BtnBindPhone(nullptr, record);
    } else {
        auto* screen = openReplaceScreen(session);
        if (screen == nullptr || screen->txtPhone == nullptr || screen->txtSecCode == nullptr) {
            err << "zeltoken: the replace phone screen is missing\n";
            return kExitFailure;
        }
        screen->txtPhone->setText(args[0]);
        screen->txtSecCode->setText(args[1]);
        // Success stores the new binding and selects the password tab.
        screen->btnBindPhone(nullptr, record);
    }
    if (!outcome || *outcome != BindOutcome::Bound) {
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
