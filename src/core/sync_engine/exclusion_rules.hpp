#pragma once

// The junk a camera card carries beside its media (the system folders of
// macOS and Windows, Finder and Explorer litter): one list, from which the
// remote scan's `find` expression, rsync's exclude arguments and the filter
// of the scan's records are all made.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

enum class ExclusionKind {
    Folder,      // a folder of this name and all below it
    File,        // a file of this name
    NamePrefix,  // any entry whose name begins with this text
};

struct ExclusionRule {
    std::string_view name;
    ExclusionKind kind;
    // Whether rsync is given the rule. rsync copies other hidden entries
    // today; only the scan's filter leaves every hidden name out.
    bool for_rsync = true;
};

// In rsync's order: its exclude arguments follow this list.
inline constexpr std::array<ExclusionRule, 12> SYNC_EXCLUSION_RULES = {{
    {".Spotlight-V100", ExclusionKind::Folder},
    {".fseventsd", ExclusionKind::Folder},
    {".Trashes", ExclusionKind::Folder},
    {".TemporaryItems", ExclusionKind::Folder},
    {".DocumentRevisions-V100", ExclusionKind::Folder},
    {"$RECYCLE.BIN", ExclusionKind::Folder},
    {"System Volume Information", ExclusionKind::Folder},
    {"._", ExclusionKind::NamePrefix},  // AppleDouble resource forks
    {".DS_Store", ExclusionKind::File},
    {"Thumbs.db", ExclusionKind::File},
    {"desktop.ini", ExclusionKind::File},
    {".", ExclusionKind::NamePrefix, false},
}};

// The `find` operand that prunes the excluded folders:
// \( -name 'A' -o -name 'B' ... \) -prune
std::string find_prune_expression();

// "--exclude", pattern, ... for rsync: each rule's pattern, then each
// folder and prefix rule once more below any folder ("*/" in front).
std::vector<std::string> rsync_exclude_args();

// Whether one entry name (one part of a path) is excluded; an empty name is.
bool is_excluded_entry_name(std::string_view name);

// The parts of a remote path below its volume root, "/<volume>/" found
// anywhere in it and backslashes read as slashes; none when the volume is not
// in the path.
std::vector<std::string> relative_volume_parts(std::string_view full_path,
                                               std::string_view volume_name);

// Whether any part of the path below the volume root is excluded.
bool should_exclude_sync_path(std::string_view full_path, std::string_view volume_name);

}  // namespace tavrel
