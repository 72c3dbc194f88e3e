#pragma once
// What each action of the screens came to. A face uses the outcome (the command line picks its
// exit status from it, a test checks it); the alert a screen shows is derived from it in one
// place, never the other way round.
#include <functional>
#include <string_view>

namespace zel {

// BtnSendCode / btnSendCode.
enum class SendCodeOutcome {
    Sent,       // the service accepted the request: "发送成功"
    NoNetwork,  // the network state flag was clear, nothing was sent (bind phone screen only)
    Refused,    // the service refused or did not answer: "发送失败"
};

// BtnBindPhone / btnBindPhone.
enum class BindOutcome {
    Bound,      // activated; the binding is stored and the main view (or tab 0) is shown
    NoNetwork,  // the network state flag was clear, nothing was sent (bind phone screen only)
    Refused,    // the service refused, did not answer, or no request could be formed
    NotSaved,   // the service took the activation, this machine could not keep the binding
};

// RefrestOtp, and the bind phone screen's calibration.
enum class CalibrateOutcome {
    Calibrated,  // both offsets hold the service's time: "校准成功"
    NoNetwork,   // the network state flag was clear, nothing was asked
    Failed,      // no usable time answer; the offsets are as they were
};

// Each value's name ("Sent", "NoNetwork", ...), for logs and test output.
std::string_view outcomeName(SendCodeOutcome outcome);
std::string_view outcomeName(BindOutcome outcome);
std::string_view outcomeName(CalibrateOutcome outcome);

// Told an action's outcome once the action is complete (its alert shown, its screen switched).
template <typename Outcome>
using OutcomeHandler = std::function<void(Outcome)>;

}  // namespace zel
