#pragma once
// The token's use cases: what the screens' buttons and the command line's verbs do, each with a
// typed outcome (service/Outcomes.h). A face decides when to run one and how to tell its
// outcome; the screens run the blocking ones through their face's worker, the command line
// calls them directly.
#include <optional>
#include <string>

#include "service/Outcomes.h"
#include "wire/UpdateCheck.h"

namespace zel::usecases {

// Whether an action looks at the network state flag before it asks the service: the bind phone
// screen's actions and RefrestOtp do; the replace phone screen's and the calibration of the
// bind phone screen's load do not.
enum class NetworkGate { StateFlag, None };

// True when `gate` lets a request go now: no gate, or the network state flag set (the monitors of
// MavTools::startReachabilityMonitor set it). Reads the flag only; never blocks. When false the
// action's outcome is NoNetwork and nothing is sent.
bool networkAllows(NetworkGate gate);

// Blocking. Asks the service to send a verification code to `phone` by SMS: Sent or Refused.
SendCodeOutcome sendCode(const std::string& phone);

// Blocking. Binds the token to `phone` with the verification code received, or moves a bound
// token there (the same activation request): on the service's acceptance the binding is stored
// whole, replacing the earlier one. Bound, Refused (the earlier binding stays) or NotSaved (the
// service took it, this machine could not keep it; the earlier binding stays).
BindOutcome bindPhone(const std::string& phone, const std::string& verificationCode);

// Blocking. Asks the service's time and sets both clock offsets from it: Calibrated or Failed
// (the offsets as they were).
CalibrateOutcome calibrate();

// Blocking. Asks the store for the listed version: the listing when it names another version
// than this one; std::nullopt for the same version, no listing, and every failure (its cause
// noted for the face that can say it).
std::optional<StoreListing> checkForUpdate();

}  // namespace zel::usecases
