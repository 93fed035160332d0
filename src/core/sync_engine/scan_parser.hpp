#pragma once

// The remote scan of one volume: the one shell command that lists every
// regular file with its size and time, and the parser of what it prints.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// One regular file found on a volume by the remote scan.
struct RemoteFileRecord {
    std::string path;  // absolute remote path as printed by the scan
    std::string type = "File";
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds since the epoch; 0 when unknown

    bool operator==(const RemoteFileRecord&) const = default;
};

// The command for the station's shell: one `FILE|<path>|<size>|<mtime>`
// line per regular file below /Volumes/<volume>, the excluded folders pruned.
std::string scan_command(std::string_view volume_name);

// The files of the scan's output, in its order. Lines of another shape and
// excluded paths are left out; a size or time that does not read as a
// number reads as 0.
std::vector<RemoteFileRecord> parse_scan_output(std::string_view output,
                                                std::string_view volume_name);

}  // namespace tavrel
