#pragma once

// How long the service waits between two scans, read from a runtime
// configuration's check_interval_mins.

#include <string>

#include "core/config/runtime_config.hpp"

namespace tavrel {

inline constexpr int DEFAULT_SCAN_INTERVAL_MINUTES = 5;
// A week. Longer waits help nobody, and a count of minutes near the top of
// the integer range would overflow the clock's deadline and end the wait at
// once, over and over.
inline constexpr int MAX_SCAN_INTERVAL_MINUTES = 7 * 24 * 60;

struct ScanInterval {
    int minutes = DEFAULT_SCAN_INTERVAL_MINUTES;
    // The configured number when it was above MAX_SCAN_INTERVAL_MINUTES.
    std::optional<long long> clamped_from;
};

// The configured minutes; below 1 becomes 1, above a week becomes a week.
ScanInterval scan_interval(const RuntimeConfig& config);

// The warning line for an interval that was cut to a week.
std::string scan_interval_clamped_line(long long configured_minutes);

}  // namespace tavrel
