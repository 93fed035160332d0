// The figures under the window's progress bars and in tavrel-cli's live
// line: smoothed speed, time left and their texts.

#include "core/job_figures.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

constexpr std::int64_t MiB = 1048576;

TEST(SpeedMeter, SmoothsOverTheLastSecondsAndRestartsOnANewJob) {
    SpeedMeter meter(5.0);
    EXPECT_FALSE(meter.bytes_per_second());
    meter.add(0.0, 0);
    meter.add(0.2, 10 * MiB);
    EXPECT_FALSE(meter.bytes_per_second()) << "too short a span to tell";
    // A burst at the start is forgotten once it leaves the 5 s window.
    meter.add(1.0, 100 * MiB);
    // The counts run 120, 140 up to 280 MiB. At 10 s the window reaches back to 5 s, so the speed
    // is (280 - 180) / 5 = 20; with the sample at 0 s still counted it would be 280 / 10 = 28.
    for (int second = 2; second <= 10; ++second) meter.add(second, (100 + 20 * (second - 1)) * MiB);
    ASSERT_TRUE(meter.bytes_per_second());
    EXPECT_DOUBLE_EQ(*meter.bytes_per_second(), 20.0 * MiB);

    // Going from 280 to 5 MiB would give a negative speed, so the meter drops the earlier samples;
    // the one left spans no time and gives no speed.
    meter.add(11.0, 5 * MiB);  // fewer bytes: the next volume
    EXPECT_FALSE(meter.bytes_per_second());
}

TEST(JobFigures, TimeLeftNeedsAKnownSpeed) {
    JobProgress progress;
    progress.bytes_done = 40 * MiB;
    progress.bytes_total = 100 * MiB;
    EXPECT_FALSE(seconds_left(progress, std::nullopt));
    // A speed of zero also gives no answer, as dividing by it would. The next case is (100 - 40) /
    // 20 = 3 s.
    EXPECT_FALSE(seconds_left(progress, 0.0));
    EXPECT_DOUBLE_EQ(*seconds_left(progress, 20.0 * MiB), 3.0);
}

TEST(JobFigures, Texts) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } sizes[] = {{12, "12 B"},
                 {880 * 1024, "880 KB"},
                 {512 * MiB, "512.0 MB"},
                 {static_cast<std::int64_t>(97.3 * 1073741824.0), "97.3 GB"}};
    for (const auto& c : sizes) EXPECT_EQ(size_text(c.bytes), c.text);

    // 42.4 s loses its fraction, 372 s is 6 * 60 + 12, and from an hour on the seconds are left
    // out and the minutes padded to two digits.
    const struct {
        std::optional<double> seconds;
        const char* text;
    } durations[] = {
        {std::nullopt, "unknown"}, {42.4, "42 s"}, {372.0, "6 min 12 s"}, {3720.0, "1 h 02 min"}};
    for (const auto& c : durations) EXPECT_EQ(duration_text(c.seconds), c.text);

    EXPECT_EQ(speed_text(std::nullopt), "- MB/s");
    EXPECT_EQ(speed_text(85.3 * MiB), "85.3 MB/s");
}

TEST(JobFigures, TheWindowsLineNamesVolumeFileCountsSizesSpeedAndTimeLeft) {
    JobProgress progress{"EOS_DIGITAL",
                         "PRIVATE/M4ROOT/CLIP/C0001.MP4",
                         12,
                         40,
                         static_cast<std::int64_t>(3.2 * 1073741824.0),
                         static_cast<std::int64_t>(12.0 * 1073741824.0)};
    const double speed = 88.0 * MiB;
    // 8.8 * 1024 / 88 = 102.4 s, so the line ends in "1 min 42 s left".
    const double left = (12.0 - 3.2) * 1024.0 / 88.0;  // seconds
    EXPECT_EQ(job_progress_line(progress, speed),
              "EOS_DIGITAL · C0001.MP4 · 12 of 40 files · 3.2 GB of 12.0 GB · 88.0 MB/s · " +
                  duration_text(left) + " left");
    EXPECT_EQ(job_progress_line(progress, std::nullopt),
              "EOS_DIGITAL · C0001.MP4 · 12 of 40 files · 3.2 GB of 12.0 GB · - MB/s · time left "
              "unknown");
}

}  // namespace
}  // namespace tavrel
