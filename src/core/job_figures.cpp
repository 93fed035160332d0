/*
 * Works out speed and time left from samples of the bytes done and puts them into words. Samples
 * enter through SpeedMeter::add, and bytes_per_second averages over the ones still kept. An
 * unknown speed travels on as an empty optional, which job_progress_line shows as "- MB/s" and
 * "time left unknown".
 */
#include "core/job_figures.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tavrel {

namespace {

constexpr double KIB = 1024.0;
constexpr double MIB = 1048576.0;
constexpr double GIB = 1073741824.0;
constexpr double TIB = 1099511627776.0;

// The last part of a path inside the volume: the file's own name.
std::string file_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void SpeedMeter::add(double now, std::int64_t bytes_done) {
    if (!_samples.empty() && bytes_done < _samples.back().second) _samples.clear();
    // Two samples stay however old they are, so rare samples still give a speed. With a window of
    // 5, samples at 0, 3 and 6 seconds lose the first.
    _samples.emplace_back(now, bytes_done);
    while (_samples.size() > 2 && now - _samples.front().first > _window) _samples.pop_front();
}

std::optional<double> SpeedMeter::bytes_per_second() const {
    if (_samples.size() < 2) return std::nullopt;
    const double span = _samples.back().first - _samples.front().first;
    // A very short span makes the quotient jump, and a span of 0 would divide by zero.
    if (span < 0.5) return std::nullopt;
    return static_cast<double>(_samples.back().second - _samples.front().second) / span;
}

std::optional<double> seconds_left(const JobProgress& progress,
                                   std::optional<double> bytes_per_second) {
    if (!bytes_per_second || *bytes_per_second <= 0.0) return std::nullopt;
    // More bytes done than the total counts as nothing left, not as negative time.
    const auto left = std::max<std::int64_t>(0, progress.bytes_total - progress.bytes_done);
    return static_cast<double>(left) / *bytes_per_second;
}

std::string size_text(std::int64_t bytes) {
    const auto value = static_cast<double>(bytes);
    // The unit is picked before rounding, so 1048575 bytes reads "1024 KB".
    if (value >= TIB) return fmt::format("{:.2f} TB", value / TIB);
    if (value >= GIB) return fmt::format("{:.1f} GB", value / GIB);
    if (value >= MIB) return fmt::format("{:.1f} MB", value / MIB);
    if (value >= KIB) return fmt::format("{:.0f} KB", value / KIB);
    return fmt::format("{} B", bytes);
}

std::string speed_text(std::optional<double> bytes_per_second) {
    if (!bytes_per_second) return "- MB/s";
    return fmt::format("{:.1f} MB/s", *bytes_per_second / MIB);
}

std::string duration_text(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0) return "unknown";
    // Rounding comes before the split into units: 59.6 becomes "1 min 0 s", not "60 s".
    const auto whole = static_cast<long long>(std::llround(*seconds));
    if (whole >= 3600) return fmt::format("{} h {:02} min", whole / 3600, whole / 60 % 60);
    if (whole >= 60) return fmt::format("{} min {} s", whole / 60, whole % 60);
    return fmt::format("{} s", whole);
}

std::string job_progress_line(const JobProgress& progress, std::optional<double> bytes_per_second) {
    std::string line = progress.volume;
    if (!progress.current_file.empty()) line += " · " + file_name(progress.current_file);
    line += fmt::format(" · {} of {} files · {} of {} · {}", progress.files_done,
                        progress.files_total, size_text(progress.bytes_done),
                        size_text(progress.bytes_total), speed_text(bytes_per_second));
    const auto left = seconds_left(progress, bytes_per_second);
    line +=
        left ? fmt::format(" · {} left", duration_text(left)) : std::string(" · time left unknown");
    return line;
}

}  // namespace tavrel
