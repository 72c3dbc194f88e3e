#include <ostream>

#include "cli/Verbs.h"
#include "core/ClockCheck.h"
#include "core/TokenStore.h"
#include "platform/Platform.h"
#include "wire/ServerTime.h"

namespace zel::cli {

namespace {

// "clock: +180 s against the service, measured 2026-12-18 16:50:00 UTC; calibrate to fix it".
std::string clockLine(const std::optional<ClockCheck>& check) {
    if (!check) {
        return "clock: not measured against the service yet";
    }
    std::string line = "clock: " + std::string(check->difference > 0 ? "+" : "") +
                       std::to_string(check->difference) + " s against the service, measured " +
                       formatUtcTimestamp(check->measuredAt) + " UTC";
    if (check->calibrated) {
        line += "; corrected by that calibration";
    } else if (clockNoticeDue(check)) {
        line += "; calibrate to fix it";
    }
    return line;
}

}  // namespace

int infoVerb(const std::vector<std::string>& /*args*/, std::istream& /*in*/, std::ostream& out,
             std::ostream& /*err*/) {
    const TokenStore store = TokenStore::current();
    const Word offset = store.clockOffset();
    // The info button's overlay: the bound phone number; an unbound token has no such button.
    const std::string phone = store.boundPhone();
    out << "phone: " << (phone.empty() ? "(not bound)" : phone) << '\n';
    out << "offset: " << offset << '\n';
    out << clockLine(readClockCheck(*platform().preferences)) << '\n';
    return kExitOk;
}

}  // namespace zel::cli
