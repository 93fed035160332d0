#include "core/config/scan_interval.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "core/text_utils.hpp"

namespace tavrel {

namespace {

// A base-10 integer with surrounding blanks and an optional sign. Numbers
// too large to hold are taken at the far end of the range.
std::optional<long long> parse_whole_number(std::string_view text) {
    const std::string stripped = strip_unicode(text);
    std::string_view digits = stripped;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range || value > LLONG_MAX) {
        return negative ? LLONG_MIN : LLONG_MAX;
    }
    if (error != std::errc()) return std::nullopt;
    return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

std::optional<long long> configured_minutes(const RuntimeConfig& config) {
    if (!config.is_object()) return std::nullopt;
    const auto it = config.find("check_interval_mins");
    if (it == config.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        return static_cast<long long>(
            std::min<unsigned long long>(it->get<unsigned long long>(), LLONG_MAX));
    }
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) {
        const double value = std::trunc(it->get<double>());
        if (!std::isfinite(value)) return std::nullopt;
        return static_cast<long long>(std::clamp(value, -1e18, 1e18));
    }
    if (it->is_string()) return parse_whole_number(it->get_ref<const std::string&>());
    return std::nullopt;
}

}  // namespace

ScanInterval scan_interval(const RuntimeConfig& config) {
    const auto minutes = configured_minutes(config);
    if (!minutes) return {};
    if (*minutes > MAX_SCAN_INTERVAL_MINUTES) return {MAX_SCAN_INTERVAL_MINUTES, *minutes};
    return {static_cast<int>(std::max<long long>(*minutes, 1)), std::nullopt};
}

std::string scan_interval_clamped_line(long long configured_minutes) {
    return fmt::format(
        "Warning: check_interval_mins of {} minutes is longer than a week; the next drive scan "
        "comes after {} minutes.",
        configured_minutes, MAX_SCAN_INTERVAL_MINUTES);
}

}  // namespace tavrel
