#include "core/scan/batched_scan.hpp"

#include <fmt/format.h>

#include "core/sync_engine/exclusion_rules.hpp"

namespace tavrel::scan {

std::string batched_scan_command(std::string_view quoted_root, std::string_view per_file_listing) {
    // The probe runs the same find and stat forms on the root alone: only a
    // station that answers "Directory" gets the batched listing. sed keeps
    // the regular files (links followed) and gives them the FILE kind; in the
    // C locale it passes any byte of a file name.
    //
    // A path holding a newline would split one stat line in two. Such paths
    // are kept out of the batch and read one line at a time, as the per-file
    // listing reads every path: each line that names a file is listed, and
    // the engine refuses whatever lies outside the volume.
    return fmt::format(
        "ROOT={root}; if [ ! -d \"$ROOT\" ]; then exit 1; fi; "
        "if [ \"$(find \"$ROOT\" -prune -exec stat -L -f '%HT' {{}} + 2>/dev/null)\" = Directory "
        "]; "
        "then LC_ALL=C find \"$ROOT\" {prunes} -o -mindepth 1 ! -path '*\n*' "
        "\\( -type f -o -type l \\) "
        "-exec stat -L -f '%HT|%N|%z|%m' {{}} + 2>/dev/null "
        "| LC_ALL=C sed -n 's/^Regular File|/FILE|/p'; "
        "LC_ALL=C find \"$ROOT\" {prunes} -o -mindepth 1 -path '*\n*' -print 2>/dev/null "
        "| while IFS= read -r p; do if [ -f \"$p\" ]; then "
        "printf 'FILE|%s|%s|%s\\n' \"$p\" \"$(stat -L -f '%z' \"$p\" 2>/dev/null || echo 0)\" "
        "\"$(stat -L -f '%m' \"$p\" 2>/dev/null || echo 0)\"; fi; done; "
        "else echo '{marker}'; {fallback}; fi",
        fmt::arg("root", quoted_root), fmt::arg("prunes", find_prune_expression()),
        fmt::arg("marker", PER_FILE_MARKER), fmt::arg("fallback", per_file_listing));
}

bool fell_back_to_per_file(std::string_view output) {
    const auto first_line = output.substr(0, output.find('\n'));
    return first_line == PER_FILE_MARKER || first_line == std::string(PER_FILE_MARKER) + "\r";
}

}  // namespace tavrel::scan
