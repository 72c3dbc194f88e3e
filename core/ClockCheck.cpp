/*
 * Computes how far the corrected clock is from the service's, decides whether that calls for a
 * notice, and keeps the last measurement in three preference keys.
 */
#include "core/ClockCheck.h"

#include <cmath>
#include <limits>

#include "platform/Log.h"

namespace zel {

std::optional<std::int64_t> clockDifference(std::int64_t serverSeconds, double phoneNow,
                                            Word offset) {
    if (!std::isfinite(phoneNow)) {
        return std::nullopt;
    }
    // For example, server 1000, phone 815.5 and offset 5 leave 179.5, which becomes 179.
    const double difference =
        std::trunc(static_cast<double>(serverSeconds) - phoneNow - static_cast<double>(offset));
    // 2^63 is one past the largest 64-bit value, hence >= here; -2^63 itself fits, hence < below.
    if (difference >= 0x1p63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (difference < -0x1p63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(difference);
}

bool clockNoticeDue(const std::optional<ClockCheck>& check) {
    if (!check || check->calibrated) {
        return false;
    }
    // Testing both signs avoids negating the smallest 64-bit value, which would overflow.
    return check->difference >= kClockNoticeSeconds || check->difference <= -kClockNoticeSeconds;
}

std::optional<ClockCheck> readClockCheck(const Preferences& preferences) {
    const std::optional<std::int64_t> difference = preferences.getInteger(kClockDifferenceKey);
    const std::optional<std::int64_t> at = preferences.getInteger(kClockMeasuredAtKey);
    if (!difference || !at) {
        return std::nullopt;
    }
    ClockCheck check;
    check.difference = *difference;
    check.measuredAt = *at;
    // A missing flag reads as not calibrated.
    check.calibrated = preferences.getInteger(kClockCalibratedKey).value_or(0) != 0;
    return check;
}

Status writeClockCheck(Preferences& preferences, const ClockCheck& check) {
    // The flag goes first as "not calibrated" so that an interrupted write can leave a notice
    // too many, never hide one.
    Status s = preferences.setInteger(kClockCalibratedKey, 0);
    if (s) {
        s = preferences.setInteger(kClockDifferenceKey, check.difference);
    }
    if (s) {
        s = preferences.setInteger(kClockMeasuredAtKey, check.measuredAt);
    }
    // Set last, once both numbers are stored, so the flag cannot vouch for an older measurement.
    if (s && check.calibrated) {
        s = preferences.setInteger(kClockCalibratedKey, 1);
    }
    if (!s) {
        logf("clock check: the measurement was not saved: %s", s.error().c_str());
    }
    return s;
}

}  // namespace zel
