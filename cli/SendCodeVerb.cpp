/*
 * Prepares the phone action first, because that step decides the network gate, then reports one
 * outcome as both alert and exit status.
 */
#include <ostream>

#include "cli/PhoneAction.h"
#include "cli/Verbs.h"
#include "service/UseCases.h"

namespace zel::cli {

int sendCodeVerb(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
                 std::ostream& /*err*/) {
    const usecases::NetworkGate gate = preparePhoneAction();
    // A closed gate sends nothing but still yields an outcome to print.
    const SendCodeOutcome outcome =
        usecases::networkAllows(gate) ? usecases::sendCode(args[0]) : SendCodeOutcome::NoNetwork;
    printAlert(alertFor(outcome), out);
    return exitStatus(outcome);
}

}  // namespace zel::cli
