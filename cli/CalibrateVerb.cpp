#include <ostream>

#include "cli/AppSession.h"
#include "cli/Verbs.h"
#include "platform/Locale.h"
#include "screens/ZelPassViewController.h"
#include "service/MavTools.h"
#include "term/NetworkWait.h"

namespace zel::cli {

int calibrateVerb(const std::vector<std::string>& /*args*/, std::istream& /*in*/, std::ostream& out,
                  std::ostream& err) {
    AppSession session(out);
    if (!session.launch(err)) {
        return kExitFailure;
    }
    if (!session.bound()) {
        // The bind phone screen's calibration: no look at the network state flag, and no alert
        // of its own, so the verb tells the result.
        const bool calibrated = MavTools::getServerTime();
        out << i18n::tr(calibrated ? ZelPassViewController::kCalibratedTitle
                                   : ZelPassViewController::kCalibrationFailedTitle)
            << '\n';
        return calibrated ? kExitOk : kExitFailure;
    }
    auto* pass = session.loadedTab<ZelPassViewController>(0);
    if (pass == nullptr) {
        err << "zeltoken: the password screen is missing\n";
        return kExitFailure;
    }
    (void)term::waitForNetworkState();  // the screen's monitor started when its view loaded
    pass->RefrestOtp(nullptr);
    const auto& alerts = session.alerts();
    const bool calibrated =
        !alerts.empty() && alerts.back().title() == ZelPassViewController::kCalibratedTitle;
    return calibrated ? kExitOk : kExitFailure;
}

}  // namespace zel::cli
