#pragma once
// What the token last learned of its clock against the service's: the difference between the
// service's time and the corrected time (phone time plus the persisted clock offset), when it
// was measured, and whether a calibration has corrected it since. Kept in the preferences
// beside "sn" and "time", under keys of its own that earlier versions ignore.
#include <cstdint>
#include <optional>

#include "platform/Preferences.h"
#include "platform/Result.h"
#include "wire/Word.h"

namespace zel {

// A difference of this many seconds or more (either way) makes the clock notice due.
inline constexpr std::int64_t kClockNoticeSeconds = 15;

struct ClockCheck {
    std::int64_t difference = 0;  // service time minus corrected time, seconds, toward zero
    std::int64_t measuredAt = 0;  // the phone's time of the measurement, seconds since 1970
    bool calibrated = false;      // a calibration succeeded with this measurement
};

// trunc(server - (phoneNow + offset)); std::nullopt for a phone time that is not finite. A
// difference beyond the 64-bit range saturates.
std::optional<std::int64_t> clockDifference(std::int64_t serverSeconds, double phoneNow,
                                            Word offset);

// True while the last measurement is off by kClockNoticeSeconds or more and no calibration has
// corrected it.
bool clockNoticeDue(const std::optional<ClockCheck>& check);

// The last measurement; std::nullopt when none was kept (or a key holds something else).
std::optional<ClockCheck> readClockCheck(const Preferences& preferences);
// Replaces it; a failed write is logged and returned.
Status writeClockCheck(Preferences& preferences, const ClockCheck& check);

inline constexpr const char* kClockDifferenceKey = "clock_difference";
inline constexpr const char* kClockMeasuredAtKey = "clock_measured_at";
inline constexpr const char* kClockCalibratedKey = "clock_calibrated";

}  // namespace zel
