#pragma once

// The figures that answer "how long": files and bytes done of the volume's
// total, the speed smoothed over the last seconds and the time left. One
// source for the window's line under the progress bars and for the live line
// of `tavrel-cli sync`, so that both always agree.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace tavrel {

// Where the copy of one volume stands.
struct JobProgress {
    std::string volume;
    std::string current_file;  // path inside the volume; empty between files
    std::int64_t files_done = 0;
    std::int64_t files_total = 0;
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
};

// Bytes per second over a sliding window of recent samples. Times are
// seconds of a monotonic clock, given by the caller, so that the figures can
// be computed (and tested) without waiting.
class SpeedMeter {
public:
    explicit SpeedMeter(double window_seconds = 5.0) : _window(window_seconds) {}

    // A sample of the bytes done so far. Fewer bytes than before means a new
    // job: the history starts again.
    void add(double now, std::int64_t bytes_done);
    void reset() { _samples.clear(); }
    // Nothing until the samples span at least half a second.
    std::optional<double> bytes_per_second() const;

private:
    double _window;
    std::deque<std::pair<double, std::int64_t>> _samples;
};

// Seconds left at `bytes_per_second`, or nothing while the speed is unknown
// or zero.
std::optional<double> seconds_left(const JobProgress& progress,
                                   std::optional<double> bytes_per_second);

// "97.3 GB", "512.0 MB", "880 KB", "12 B" (units of 1024).
std::string size_text(std::int64_t bytes);
// "85.3 MB/s", or "- MB/s" while unknown.
std::string speed_text(std::optional<double> bytes_per_second);
// "1 h 02 min", "6 min 12 s", "42 s", or "unknown".
std::string duration_text(std::optional<double> seconds);

// The window's line: "EOS_DIGITAL · C0001.MP4 · 12 of 40 files ·
// 3.2 GB of 12.0 GB · 85.3 MB/s · 1 min 43 s left".
std::string job_progress_line(const JobProgress& progress, std::optional<double> bytes_per_second);

}  // namespace tavrel
