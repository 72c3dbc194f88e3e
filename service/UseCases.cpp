#include "service/UseCases.h"

#include "service/ActivationRequest.h"
#include "service/MavTools.h"

namespace zel::usecases {

bool networkAllows(NetworkGate gate) {
    return gate == NetworkGate::None || MavTools::NetState();
}

SendCodeOutcome sendCode(const std::string& phone) {
    return MavTools::sendPhoneCode(phone) ? SendCodeOutcome::Sent : SendCodeOutcome::Refused;
}

BindOutcome bindPhone(const std::string& phone, const std::string& verificationCode) {
    if (!sendActivationRequest(phone, verificationCode)) {
        return BindOutcome::Refused;  // the earlier binding stays in force
    }
    // The service took the activation; a binding this machine cannot keep leaves the earlier
    // one in place.
    return storeBinding(phone, verificationCode) ? BindOutcome::Bound : BindOutcome::NotSaved;
}

CalibrateOutcome calibrate() {
    return MavTools::calibrateClock() ? CalibrateOutcome::Calibrated : CalibrateOutcome::Failed;
}

std::optional<StoreListing> checkForUpdate() {
    return MavTools::lookupUpdate();
}

}  // namespace zel::usecases
