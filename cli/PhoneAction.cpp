#include "cli/PhoneAction.h"

#include "app/LaunchChoice.h"
#include "service/MavTools.h"
#include "term/NetworkWait.h"

namespace zel::cli {

usecases::NetworkGate preparePhoneAction() {
    MavTools::startReachabilityMonitor();
    if (launchChoice() == LaunchChoice::MainView) {
        // The replace phone screen never reads the network state flag.
        return usecases::NetworkGate::None;
    }
    // The monitor has not reported yet; the calibration goes ahead without it.
    (void)usecases::calibrate();
    (void)term::waitForNetworkState();
    return usecases::NetworkGate::StateFlag;
}

}  // namespace zel::cli
