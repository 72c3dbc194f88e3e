#include <optional>
#include <ostream>

#include "cli/AppSession.h"
#include "cli/Verbs.h"
#include "platform/Locale.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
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
        const CalibrateOutcome outcome = ZelBindPhoneViewController::calibrateClock();
        out << i18n::tr(outcome == CalibrateOutcome::Calibrated
                            ? ZelPassViewController::kCalibratedTitle
                            : ZelPassViewController::kCalibrationFailedTitle)
            << '\n';
        return exitStatus(outcome);
    }
    auto* pass = session.loadedTab<ZelPassViewController>(0);
    if (pass == nullptr) {
        err << "zeltoken: the password screen is missing\n";
        return kExitFailure;
    }
    (void)term::waitForNetworkState();  // the screen's monitor started when its view loaded
    std::optional<CalibrateOutcome> outcome;
    pass->RefrestOtp(nullptr, [&outcome](CalibrateOutcome o) { outcome = o; });
    return outcome ? exitStatus(*outcome) : kExitFailure;
}

}  // namespace zel::cli
