/*
 * Turns an action's outcome into an exit status: its one success value gives 0, every other value
 * gives 1.
 */
#include "cli/Verbs.h"

namespace zel::cli {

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
