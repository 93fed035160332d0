#include "core/scan/batched_scan.hpp"

#include <fmt/format.h>

#include "core/sync_engine/exclusion_rules.hpp"

namespace tavrel::scan {

std::string batched_scan_command(std::string_view quoted_root, std::string_view per_file_listing) {
    // The probe runs the same find and stat forms on the root alone: only a
    // station that answers "Directory" gets the batched listing. sed keeps
    // the regular files (links followed) and gives them the FILE kind; in the
    // C locale it passes any byte of a file name.
    return fmt::format(
        "ROOT={root}; if [ ! -d \"$ROOT\" ]; then exit 1; fi; "
        "if [ \"$(find \"$ROOT\" -prune -exec stat -L -f '%HT' {{}} + 2>/dev/null)\" = Directory "
        "]; "
        "then find \"$ROOT\" {prunes} -o -mindepth 1 \\( -type f -o -type l \\) "
        "-exec stat -L -f '%HT|%N|%z|%m' {{}} + 2>/dev/null "
        "| LC_ALL=C sed -n 's/^Regular File|/FILE|/p'; "
        "else echo '{marker}'; {fallback}; fi",
        fmt::arg("root", quoted_root), fmt::arg("prunes", find_prune_expression()),
        fmt::arg("marker", PER_FILE_MARKER), fmt::arg("fallback", per_file_listing));
}

bool fell_back_to_per_file(std::string_view output) {
    const auto first_line = output.substr(0, output.find('\n'));
    return first_line == PER_FILE_MARKER || first_line == std::string(PER_FILE_MARKER) + "\r";
}

}  // namespace tavrel::scan
