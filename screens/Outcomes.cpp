/*
 * Turns action outcomes into fixed names that never dangle, being views of string literals, by
 * switches without a default, so that a compiler can warn when an enumerator lacks its case.
 */
#include "screens/Outcomes.h"

namespace zel {

std::string_view outcomeName(SendCodeOutcome outcome) {
    switch (outcome) {
        case SendCodeOutcome::Sent:
            return "Sent";
        case SendCodeOutcome::NoNetwork:
            return "NoNetwork";
        case SendCodeOutcome::Refused:
            return "Refused";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "?";
}

std::string_view outcomeName(BindOutcome outcome) {
    switch (outcome) {
        case BindOutcome::Bound:
            return "Bound";
        case BindOutcome::NoNetwork:
            return "NoNetwork";
        case BindOutcome::Refused:
            return "Refused";
        case BindOutcome::NotSaved:
            return "NotSaved";
    }
    return "?";
}

std::string_view outcomeName(CalibrateOutcome outcome) {
    switch (outcome) {
        case CalibrateOutcome::Calibrated:
            return "Calibrated";
        case CalibrateOutcome::NoNetwork:
            return "NoNetwork";
        case CalibrateOutcome::Failed:
            return "Failed";
    }
    return "?";
}

}  // namespace zel
