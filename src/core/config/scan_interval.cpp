/*
 * Turns the configured minutes into a wait from 1 to 10080 and words the warning for a number that
 * was cut.
 */
#include "core/config/scan_interval.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavrel {

ScanInterval scan_interval(const RuntimeConfig& config) {
    const int minutes = config.check_interval_mins;
    // 20000 gives {10080, 20000}; exactly 10080 passes through with nothing to warn about.
    if (minutes > MAX_SCAN_INTERVAL_MINUTES) return {MAX_SCAN_INTERVAL_MINUTES, minutes};
    return {std::max(minutes, 1), std::nullopt};
}

std::string scan_interval_clamped_line(long long configured_minutes) {
    return fmt::format(
        "Warning: check_interval_mins of {} minutes is longer than a week; the next drive scan "
        "comes after {} minutes.",
        configured_minutes, MAX_SCAN_INTERVAL_MINUTES);
}

}  // namespace tavrel
