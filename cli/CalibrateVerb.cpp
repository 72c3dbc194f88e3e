#include <ostream>

#include "app/LaunchChoice.h"
#include "cli/Verbs.h"
#include "service/MavTools.h"
#include "service/UseCases.h"
#include "term/NetworkWait.h"

namespace zel::cli {

int calibrateVerb(const std::vector<std::string>& /*args*/, std::istream& /*in*/, std::ostream& out,
                  std::ostream& /*err*/) {
    if (launchChoice() == LaunchChoice::BindPhoneScreen) {
        // The bind phone screen's calibration: no look at the network state flag, and no alert
        // of its own, so the verb tells the result by the alert's title.
        const CalibrateOutcome outcome = usecases::calibrate();
        printAlert({alertFor(outcome).title, ""}, out);
        return exitStatus(outcome);
    }
    // RefrestOtp of the password screen, whose load started a monitor.
    MavTools::startReachabilityMonitor();
    (void)term::waitForNetworkState();
    const CalibrateOutcome outcome = usecases::networkAllows(usecases::NetworkGate::StateFlag)
                                         ? usecases::calibrate()
                                         : CalibrateOutcome::NoNetwork;
    printAlert(alertFor(outcome), out);
    return exitStatus(outcome);
}

}  // namespace zel::cli
