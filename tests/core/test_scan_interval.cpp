/*
 * Feeds runtime records with different check_interval_mins values through
 * runtime_config_from_record and scan_interval, then compares the minutes and the clamp report
 * with a table. A separate test pins the exact warning sentence for an interval that was cut to a
 * week.
 */
#include "core/config/scan_interval.hpp"

#include <gtest/gtest.h>

#include <climits>

using json = nlohmann::ordered_json;
using namespace tavrel;

namespace {

// The record as the profile stores it, through the config layer to the wait.
TEST(ScanInterval, WholeMinutesFromOneToAWeekAndFiveWhenUnreadable) {
    struct Case {
        json value;  // null: no member at all
        int minutes;
        // Set only when the request passed the 10080-minute ceiling. Raising a value to the floor
        // of 1 leaves it empty, so 0 becomes 1 minute with nothing to report.
        std::optional<long long> clamped_from;
    };
    // Numbers lose their fraction before the limits apply (2.9 gives 2, -0.5 gives 1), while the
    // text "2.9" counts as unreadable and gives 5. Values too large for an int are reported as
    // INT_MAX; wrapping 18446744073709551615 to -1 would wrongly give 1 minute.
    const Case cases[] = {
        {10, 10, std::nullopt},
        {0, 1, std::nullopt},
        {-3, 1, std::nullopt},
        {"abc", 5, std::nullopt},
        {nullptr, 5, std::nullopt},
        {" 7 ", 7, std::nullopt},
        {2.9, 2, std::nullopt},
        {"+4", 4, std::nullopt},
        {"-2", 1, std::nullopt},
        {"2.9", 5, std::nullopt},
        {"", 5, std::nullopt},
        {-0.5, 1, std::nullopt},
        {true, 1, std::nullopt},
        {"12x", 5, std::nullopt},
        {10080, 10080, std::nullopt},
        {10081, 10080, 10081},
        {2147483647, 10080, 2147483647},
        {"99999999999999999999", 10080, INT_MAX},
        {18446744073709551615ull, 10080, INT_MAX},
        {1e300, 10080, INT_MAX},
    };
    for (const auto& c : cases) {
        RuntimeRecord record = {{"remote_ip", "host"}};
        if (!c.value.is_null()) record["check_interval_mins"] = c.value;
        const ScanInterval interval = scan_interval(runtime_config_from_record(record));
        EXPECT_EQ(interval.minutes, c.minutes) << c.value;
        EXPECT_EQ(interval.clamped_from, c.clamped_from) << c.value;
    }
}

TEST(ScanIntervalClampedLine, SaysWhatWasAskedAndWhatIsUsed) {
    EXPECT_EQ(scan_interval_clamped_line(20000),
              "Warning: check_interval_mins of 20000 minutes is longer than a week; the next "
              "drive scan comes after 10080 minutes.");
}

}  // namespace
