#include "core/sync_engine/file_planner.hpp"
#include "core/platform/platform.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <system_error>

#include "core/errors.hpp"
#include "core/platform/name_probe.hpp"
#include "core/sync_engine/exclusion_rules.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

// The station's names choose where we write: none may climb out of the
// volume folder.
bool is_unsafe_part(std::string_view part) { return part.empty() || part == "." || part == ".."; }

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
// instead, so that a copy made on an earlier run is not made again. A name
// already handed to another card file is neither free nor a match: the card
// may hold a file of that very name, of the same size and time.
NumberedTarget find_numbered_target(const fs::path& base_path,
                                    std::optional<std::pair<std::int64_t, std::int64_t>> source,
                                    const std::function<bool(const fs::path&)>& taken) {
    const auto folder = base_path.parent_path();
    const auto [stem, suffix] = split_stem_suffix(platform::path_to_utf8(base_path.filename()));
    for (int n = 1; n <= 9999; ++n) {
        fs::path candidate =
            folder / platform::path_from_utf8(fmt::format("{}_{}{}", stem, n, suffix));
        if (taken && taken(candidate)) continue;
        if (!exists_followed(candidate)) return {std::move(candidate), false};
        if (source && local_file_matches(candidate, source->first, source->second)) {
            return {std::move(candidate), true};
        }
    }
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return {folder / platform::path_from_utf8(
                         fmt::format("{}_{}{}", stem, static_cast<long long>(now), suffix)),
            false};
}

}  // namespace

std::string_view transfer_action_text(TransferAction action) {
    switch (action) {
        case TransferAction::Copy:
            return "COPY";
        case TransferAction::Skip:
            return "SKIP";
        case TransferAction::RenameCopy:
            return "RENAME_COPY";
    }
    return "COPY";
}

bool local_file_matches_source(const fs::path& local_path, std::int64_t size, std::int64_t mtime) {
    return local_file_matches(local_path, size, mtime);
}

fs::path rename_on_conflict(const fs::path& base_path) {
    return find_numbered_target(base_path, std::nullopt, nullptr).path;
}

LocalNamer local_namer_for(const fs::path& local_dest, platform::Platform platform) {
    return LocalNamer(local_dest, local_name_rules(platform), platform::probe_name,
                      platform::probe_folding(local_dest));
}

LocalNamer::Target local_volume_folder(const fs::path& local_root, std::string_view volume_name,
                                       platform::Platform platform) {
    const std::string name(volume_name);
    const LocalNameRules rules = local_name_rules(platform);
    if (is_unsafe_part(name) || name.find('/') != std::string::npos) {
        const std::string safe = safe_local_name(name, rules.max_name_length, rules);
        return {local_root / platform::path_from_utf8(safe), true, name};
    }
    LocalNamer namer(local_root, rules, platform::probe_name, platform::NameFolding{false, false});
    return namer.target_for({name});
}

FilePlan plan_file_sync(std::string_view remote_path, std::string_view volume_name,
                        std::int64_t size, std::int64_t mtime, LocalNamer& namer) {
    const auto invalid = [&] {
        return ValueError(
            fmt::format("Invalid remote path for volume '{}': {}", volume_name, remote_path));
    };
    const auto parts = relative_volume_parts(remote_path, volume_name);
    if (parts.empty()) throw invalid();
    if (std::any_of(parts.begin(), parts.end(), is_unsafe_part)) throw invalid();
    const LocalNamer::Target local = namer.target_for(parts);
    const fs::path& base = local.path;
    const auto inside =
        base.lexically_normal().lexically_relative(namer.local_dest().lexically_normal());
    if (inside.empty() || *inside.begin() == "..") throw invalid();

    if (local_file_matches(base, size, mtime)) return {TransferAction::Skip, base, local.renamed};
    if (!exists_followed(base)) return {TransferAction::Copy, base, local.renamed};
    auto numbered = find_numbered_target(base, std::make_pair(size, mtime), [&](const fs::path& p) {
        return namer.taken_by_other(p, local.card_path);
    });
    namer.claim(numbered.path, local.card_path);
    return {numbered.matches ? TransferAction::Skip : TransferAction::RenameCopy,
            std::move(numbered.path), local.renamed};
}

FilePlan plan_file_sync(std::string_view remote_path, std::string_view volume_name,
                        const fs::path& local_dest, std::int64_t size, std::int64_t mtime,
                        platform::Platform platform) {
    LocalNamer namer = local_namer_for(local_dest, platform);
    return plan_file_sync(remote_path, volume_name, size, mtime, namer);
}

std::int64_t folder_size(const fs::path& path) {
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
