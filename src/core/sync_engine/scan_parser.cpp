#include "core/sync_engine/scan_parser.hpp"

#include <fmt/format.h>
#include <charconv>

#include "core/scan/batched_scan.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/exclusion_rules.hpp"
#include "core/sync_engine/shell_quote.hpp"

namespace tavrel {

namespace {

// Everything after the find's prune expression. stat -f is the BSD form of
// the station's macOS; -L describes what a link points to, which is what a
// read of the link delivers (the test -f follows links too).
constexpr std::string_view SCAN_COMMAND_LISTING =
    R"( -o -mindepth 1 -print 2>/dev/null | while IFS= read -r p; do if [ -f "$p" ]; then sz=$(stat -L -f '%z' "$p" 2>/dev/null || echo 0); mt=$(stat -L -f '%m' "$p" 2>/dev/null || echo 0); printf 'FILE|%s|%s|%s\n' "$p" "$sz" "$mt"; fi; done)";

constexpr std::string_view BLANKS = " \t\r\n\f\v";

std::string_view strip(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(BLANKS);
    return text.substr(first, last - first + 1);
}

// A base-10 integer with optional blanks and sign; anything else, and
// anything out of range, reads as 0. Negative values are raised to 0.
std::int64_t parse_count(std::string_view text) {
    text = strip(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value < 0 ? 0 : value;
}

}  // namespace

std::string scan_command(std::string_view volume_name) {
    const std::string root = fmt::format("{}/{}", REMOTE_VOLUMES_PATH, volume_name);
    // One stat per file is the fall-back of stations where find and stat
    // cannot list the volume in one pass.
    const std::string per_file =
        fmt::format(R"(find "$ROOT" {}{})", find_prune_expression(), SCAN_COMMAND_LISTING);
    return scan::batched_scan_command(quote_posix_shell(root), per_file);
}

std::vector<RemoteFileRecord> parse_scan_output(std::string_view output,
                                                std::string_view volume_name) {
    std::vector<RemoteFileRecord> records;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = strip(output.substr(0, end));
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);

        // A path may hold "|" but the two numbers never do: take the kind from
        // the left and the size and time from the right.
        const auto kind_end = line.find('|');
        const auto time_start = line.rfind('|');
        if (kind_end == std::string_view::npos || time_start <= kind_end) continue;
        const auto size_start = line.rfind('|', time_start - 1);
        if (size_start <= kind_end) continue;
        const auto path = line.substr(kind_end + 1, size_start - kind_end - 1);

        if (should_exclude_sync_path(path, volume_name)) continue;
        if (line.substr(0, kind_end) != "FILE") continue;
        records.push_back(
            RemoteFileRecord{std::string(path), "File",
                             parse_count(line.substr(size_start + 1, time_start - size_start - 1)),
                             parse_count(line.substr(time_start + 1))});
    }
    return records;
}

}  // namespace tavrel
