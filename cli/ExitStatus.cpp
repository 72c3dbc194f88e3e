/*
 * Turns an action's outcome into what the shell sees: the alert as translated text, and a status
 * that is zero for a single outcome of each kind.
 */
#include "cli/Verbs.h"

#include <ostream>

#include "platform/Locale.h"

namespace zel::cli {

void printAlert(const AlertText& alert, std::ostream& out) {
    if (alert.title == nullptr) {
        return;
    }
    out << i18n::tr(alert.title) << '\n';
    // A null or empty message leaves the title line alone.
    if (alert.message != nullptr && *alert.message != '\0') {
        out << i18n::tr(alert.message) << '\n';
    }
    out.flush();
}

int exitStatus(SendCodeOutcome outcome) {
    return outcome == SendCodeOutcome::Sent ? kExitOk : kExitFailure;
}

int exitStatus(BindOutcome outcome) {
    return outcome == BindOutcome::Bound ? kExitOk : kExitFailure;
}

int exitStatus(CalibrateOutcome outcome) {
    return outcome == CalibrateOutcome::Calibrated ? kExitOk : kExitFailure;
}

}  // namespace zel::cli
