/*
 * Maps the outcome enums to two kinds of text: a fixed name for logs and tests, and the alert a
 * face shows. The functions are pure switches that share no state, and overloads on the enum type
 * pick the right table. An alert with a null title means that nothing is shown, while an empty
 * message means a title alone.
 */
#include "service/Outcomes.h"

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
    // Reached only by a value outside the enumerators, such as a cast integer. With no default
    // case, a compiler can warn when a new enumerator is left out.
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

AlertText alertFor(SendCodeOutcome outcome) {
    switch (outcome) {
        case SendCodeOutcome::Sent:
            return {alertText::kSent, ""};
        case SendCodeOutcome::NoNetwork:
            return {alertText::kSendFailed, alertText::kCheckNetwork};
        case SendCodeOutcome::Refused:
            // Leaves the switch to share the return below with out-of-range values, so an unknown
            // outcome reads as a failure, never as sent.
            break;
    }
    return {alertText::kSendFailed, ""};
}

AlertText alertFor(BindOutcome outcome) {
    switch (outcome) {
        case BindOutcome::Bound:
            // The null title is the signal for no alert, so a caller must test it before using
            // either pointer as text.
            return {nullptr, nullptr};
        case BindOutcome::NoNetwork:
            return {alertText::kVerifyFailed, alertText::kCheckNetwork};
        case BindOutcome::NotSaved:
            return {alertText::kVerifyFailed, alertText::kBindingNotSaved};
        case BindOutcome::Refused:
            break;
    }
    return {alertText::kVerifyFailed, alertText::kCheckCode};
}

AlertText alertFor(CalibrateOutcome outcome) {
    if (outcome == CalibrateOutcome::Calibrated) {
        return {alertText::kCalibrated, ""};
    }
    // No network, or no usable time answer: the offsets are as they were.
    return {alertText::kCalibrationFailed, alertText::kCalibrationFailedMessage};
}

}  // namespace zel
