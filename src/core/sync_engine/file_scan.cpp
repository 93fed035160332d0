// Remote file tree scan and file planning: one remote find that lists the
// whole volume, its parser, the exclusion rules, and the per-file plan.

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/platform/platform.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/engine_internal.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using namespace engine_detail;

namespace {

constexpr std::string_view SCAN_COMMAND_TAIL =
    R"(; if [ ! -d "$ROOT" ]; then exit 1; fi; find "$ROOT" \( -name '.Spotlight-V100' -o -name '.fseventsd' -o -name '.Trashes' -o -name '.TemporaryItems' -o -name '.DocumentRevisions-V100' -o -name '$RECYCLE.BIN' -o -name 'System Volume Information' \) -prune -o -mindepth 1 -print 2>/dev/null | while IFS= read -r p; do if [ -f "$p" ]; then sz=$(stat -f '%z' "$p" 2>/dev/null || echo 0); mt=$(stat -f '%m' "$p" 2>/dev/null || echo 0); printf 'FILE|%s|%s|%s\n' "$p" "$sz" "$mt"; fi; done)";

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

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Calls visit(part) for each relative part of a remote path below its volume
// root until visit answers true. Answers whether `/<volume>/` occurs at all.
template <typename Visit>
bool for_each_relative_part(std::string_view full_path, std::string_view volume_name,
                            Visit&& visit) {
    std::string normalised;
    if (full_path.find('\\') != std::string_view::npos) {
        normalised.assign(full_path);
        std::replace(normalised.begin(), normalised.end(), '\\', '/');
        full_path = normalised;
    }
    std::string marker;
    marker.reserve(volume_name.size() + 2);
    marker.append("/").append(volume_name).append("/");
    const auto at = full_path.find(marker);
    if (at == std::string_view::npos) return false;
    std::string_view rest = full_path.substr(at + marker.size());
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        if (!part.empty() && visit(part)) break;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

bool is_windows_reserved_name(std::string_view part) {
    // Windows maps these names to devices whatever extension follows, and
    // ignores trailing blanks before it.
    static constexpr std::array<std::string_view, 22> devices = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    std::string stem(part.substr(0, part.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return contains(devices, stem);
}

bool is_unsafe_part(std::string_view part, platform::Platform platform) {
    if (part.empty() || part == "." || part == "..") return true;
    if (platform != platform::Platform::Windows) return false;
    return part.find(':') != std::string_view::npos || is_windows_reserved_name(part);
}

// Whether something exists at the path, links followed.
bool exists_followed(const fs::path& path) { return platform::stat_followed(path).has_value(); }

// A regular file (links followed) of exactly this size whose modification
// time, cut to whole seconds, is exactly this time.
bool local_file_matches(const fs::path& path, std::int64_t size, std::int64_t mtime) {
    const auto facts = platform::stat_followed(path);
    return facts && facts->regular && static_cast<std::int64_t>(facts->size) == size &&
           facts->mtime_seconds == mtime;
}

std::pair<std::string, std::string> split_stem_suffix(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot == name.size() - 1) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

struct NumberedTarget {
    fs::path path;
    bool matches = false;  // an existing numbered sibling already holds the file
};

// The first free numbered sibling `<stem>_<n><suffix>` of base_path. With a
// size and time to match, an existing sibling that matches them is taken
// instead, so that a copy made on an earlier run is not made again.
NumberedTarget find_numbered_target(const fs::path& base_path,
                                    std::optional<std::pair<std::int64_t, std::int64_t>> source) {
    const auto folder = base_path.parent_path();
    const auto [stem, suffix] = split_stem_suffix(base_path.filename().string());
    for (int n = 1; n <= 9999; ++n) {
        fs::path candidate = folder / fmt::format("{}_{}{}", stem, n, suffix);
        if (!exists_followed(candidate)) return {std::move(candidate), false};
        if (source && local_file_matches(candidate, source->first, source->second)) {
            return {std::move(candidate), true};
        }
    }
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return {folder / fmt::format("{}_{}{}", stem, static_cast<long long>(now), suffix), false};
}

}  // namespace

// ---------------------------------------------------------------------------
// Scan

std::string SyncEngine::_scan_command(const std::string& volume_name) {
    const std::string root = fmt::format("{}/{}", REMOTE_VOLUMES_PATH, volume_name);
    return fmt::format("ROOT={}{}", quote_posix_shell(root), SCAN_COMMAND_TAIL);
}

std::vector<RemoteFileRecord> SyncEngine::_scan_remote_file_tree(
    const RuntimeConfig& config, const std::string& volume_name) const {
    const std::string output = _run_ssh_command(config, _scan_command(volume_name));
    return _parse_scan_output(output, volume_name);
}

std::vector<RemoteFileRecord> SyncEngine::_parse_scan_output(std::string_view output,
                                                             const std::string& volume_name) {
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

        if (_should_exclude_sync_path(path, volume_name)) continue;
        if (line.substr(0, kind_end) != "FILE") continue;
        records.push_back(
            RemoteFileRecord{std::string(path), "File",
                             parse_count(line.substr(size_start + 1, time_start - size_start - 1)),
                             parse_count(line.substr(time_start + 1))});
    }
    return records;
}

// ---------------------------------------------------------------------------
// Relative parts and exclusion

std::vector<std::string> SyncEngine::_relative_volume_parts(std::string_view full_path,
                                                            std::string_view volume_name) {
    std::vector<std::string> parts;
    for_each_relative_part(full_path, volume_name, [&](std::string_view part) {
        parts.emplace_back(part);
        return false;
    });
    return parts;
}

bool SyncEngine::_is_excluded_entry_name(std::string_view name) {
    return name.empty() || name.front() == '.' || contains(SYNC_EXCLUDED_DIR_NAMES, name) ||
           contains(SYNC_EXCLUDED_FILE_NAMES, name);
}

bool SyncEngine::_should_exclude_sync_path(std::string_view full_path,
                                           std::string_view volume_name) {
    bool excluded = false;
    for_each_relative_part(full_path, volume_name, [&](std::string_view part) {
        excluded = _is_excluded_entry_name(part);
        return excluded;
    });
    return excluded;
}

// ---------------------------------------------------------------------------
// Planning

bool SyncEngine::_local_file_matches_source(const fs::path& local_path, std::int64_t size,
                                            std::int64_t mtime) {
    return local_file_matches(local_path, size, mtime);
}

fs::path SyncEngine::_rename_on_conflict(const fs::path& base_path) const {
    return find_numbered_target(base_path, std::nullopt).path;
}

FilePlan SyncEngine::_plan_file_sync(const std::string& remote_path, const std::string& volume_name,
                                     const fs::path& local_dest, std::int64_t size,
                                     std::int64_t mtime) const {
    const auto invalid = [&] {
        return ValueError(
            fmt::format("Invalid remote path for volume '{}': {}", volume_name, remote_path));
    };
    const auto parts = _relative_volume_parts(remote_path, volume_name);
    if (parts.empty()) throw invalid();
    // The station's file names choose where we write: none of them may climb
    // out of the volume folder or name a device.
    fs::path base = local_dest;
    for (const auto& part : parts) {
        if (is_unsafe_part(part, _state->_options.platform)) throw invalid();
        base /= fs::u8path(part);
    }
    const auto inside = base.lexically_normal().lexically_relative(local_dest.lexically_normal());
    if (inside.empty() || *inside.begin() == "..") throw invalid();

    if (local_file_matches(base, size, mtime)) return {TransferAction::Skip, base};
    if (!exists_followed(base)) return {TransferAction::Copy, base};
    auto numbered = find_numbered_target(base, std::make_pair(size, mtime));
    return {numbered.matches ? TransferAction::Skip : TransferAction::RenameCopy,
            std::move(numbered.path)};
}

void SyncEngine::_apply_remote_mtime(const fs::path& local_path, std::int64_t mtime) {
    if (mtime <= 0) return;
    std::error_code error;
    if (!fs::is_regular_file(local_path, error)) return;
    if (const std::error_code why = platform::set_file_times(local_path, mtime)) {
        get_logger("sync_engine")
            .debug(fmt::format("Could not apply remote mtime to {}: {}", local_path.string(),
                               why.message()));
    }
}

std::int64_t SyncEngine::_folder_size(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) return 0;
    std::int64_t total = 0;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code entry_error;
        if (!it->is_symlink(entry_error) && it->is_regular_file(entry_error)) {
            const auto size = it->file_size(entry_error);
            if (!entry_error) total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

}  // namespace tavrel
