#include <ostream>

#include "cli/PhoneAction.h"
#include "cli/Verbs.h"
#include "core/TokenCode.h"
#include "core/TokenStore.h"
#include "platform/Platform.h"
#include "service/UseCases.h"

namespace zel::cli {

int bindVerb(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
             std::ostream& err) {
    const usecases::NetworkGate gate = preparePhoneAction();
    const BindOutcome outcome = usecases::networkAllows(gate)
                                    ? usecases::bindPhone(args[0], args[1])
                                    : BindOutcome::NoNetwork;
    if (outcome != BindOutcome::Bound) {
        printAlert(alertFor(outcome), out);
        return kExitFailure;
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
