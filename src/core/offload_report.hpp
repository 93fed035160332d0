#pragma once

// The offload report of one card: a self-contained HTML page written beside
// the card's files when its volume ends. No script, no network, no external
// style: it opens the same on any machine years later, prints cleanly, and
// carries its speed chart as inline SVG.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/card_history.hpp"

namespace tavrel {

struct ReportFile {
    std::string path;  // inside the volume
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // seconds since the epoch
    std::string checksum;    // empty: not verified
    std::string outcome;     // "copied", "already there", "stored beside as …", "failed"
};

struct OffloadReport {
    std::string project;
    std::string project_id;
    std::string station;
    CardRecord card;
    std::vector<ReportFile> files;
    // Seconds since the start of the card, and the speed then (bytes/s).
    std::vector<std::pair<double, double>> speed_samples;
};

std::string render_offload_report(const OffloadReport& report);

// Writes the page into `folder` (the card's local folder) as
// "tavrel_report_<volume>_<YYYY-MM-DD_HHMMSS>.html" (with "_2", "_3", ...
// before ".html" when a report of that second exists) and answers its path.
// Throws std::filesystem::filesystem_error.
std::filesystem::path write_offload_report(const std::filesystem::path& folder,
                                           const OffloadReport& report);

}  // namespace tavrel
