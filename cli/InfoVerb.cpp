/*
 * Prints the phone number, the clock offset and the last clock measurement. The phone number comes
 * from the password screen of a launched session, the offset from the token store and the
 * measurement from the preferences, which clockLine puts into words.
 */
#include <ostream>

#include "cli/AppSession.h"
#include "cli/Verbs.h"
#include "core/ClockCheck.h"
#include "core/TokenStore.h"
#include "platform/Platform.h"
#include "screens/ZelPassViewController.h"
#include "wire/ServerTime.h"

namespace zel::cli {

namespace {

// "clock: +180 s against the service, measured 2026-12-18 16:50:00 UTC; calibrate to fix it".
std::string clockLine(const std::optional<ClockCheck>& check) {
    if (!check) {
        return "clock: not measured against the service yet";
    }
    // to_string writes a minus sign but no plus, so the plus is added here: 180 gives "+180", -20
    // gives "-20", 0 stays "0".
    std::string line = "clock: " + std::string(check->difference > 0 ? "+" : "") +
                       std::to_string(check->difference) + " s against the service, measured " +
                       formatUtcTimestamp(check->measuredAt) + " UTC";
    if (check->calibrated) {
        line += "; corrected by that calibration";
    } else if (clockNoticeDue(check)) {
        // With the 15-second limit, an uncorrected 15 or -15 gets this advice and 14 gets none.
        line += "; calibrate to fix it";
    }
    return line;
}

}  // namespace

int infoVerb(const std::vector<std::string>& /*args*/, std::istream& /*in*/, std::ostream& out,
             std::ostream& err) {
    AppSession session(out);
    if (!session.launch(err)) {
        return kExitFailure;
    }
    const Word offset = TokenStore::current().clockOffset();
    auto* pass = session.loadedTab<ZelPassViewController>(0);
    // No password screen is reported as not bound, and the verb still ends with 0.
    if (pass == nullptr) {
        out << "phone: (not bound)\n";
    } else {
        // The info button: the overlay shows the bound phone number, read afresh.
        pass->btnDisInfo(nullptr);
        out << "phone: " << (pass->lblUserId != nullptr ? pass->lblUserId->text() : "") << '\n';
    }
    out << "offset: " << offset << '\n';
    out << clockLine(readClockCheck(*platform().preferences)) << '\n';
    return kExitOk;
}

}  // namespace zel::cli
