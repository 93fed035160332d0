#pragma once

// The remote file-tree scan in one pass: `find` hands every regular file and
// link of the volume to a few `stat -L` runs (`-exec ... {} +`), so a card
// costs a constant number of processes instead of two per file. The output
// is the same "FILE|path|size|mtime" lines in find's order, links to regular
// files listed with their target's size, the same folders pruned.
//
// A station whose find or stat cannot do this (no `-exec {} +`, no `stat -L`
// or `%HT`) is detected by a probe on the volume root inside the same remote
// command, which then runs the per-file listing instead, after a marker line.

#include <string>
#include <string_view>

namespace tavrel::scan {

// The line a scan prints before it lists the files one stat at a time.
inline constexpr std::string_view PER_FILE_MARKER = "SCAN|per-file";

// The command for the volume root `quoted_root` (already quoted for the
// station's shell). `per_file_listing` is the fallback: a command that lists
// the files below "$ROOT" one stat at a time. Exits 1 with no output when
// the root is not a directory.
std::string batched_scan_command(std::string_view quoted_root, std::string_view per_file_listing);

// Whether the scan's output says it fell back to the per-file listing.
bool fell_back_to_per_file(std::string_view output);

}  // namespace tavrel::scan
