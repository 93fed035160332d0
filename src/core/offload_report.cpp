/*
 * Renders the record of one card as a single HTML page and stores it under a free name in the
 * given folder. `write_offload_report` builds the name, then has `render_offload_report` make the
 * whole page in memory before the file is replaced. The helpers above them return finished pieces
 * of markup, so text from the report has to pass through `escaped` before it is joined in. Nothing
 * is kept between calls.
 */
#include "core/offload_report.hpp"

#include <fmt/format.h>

#include <QDateTime>
#include <QString>
#include <algorithm>

#include "core/html_text.hpp"
#include "core/job_figures.hpp"
#include "core/local_names.hpp"
#include "core/platform/platform.hpp"
#include "core/text_utils.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

std::string escaped(std::string_view text) { return tavrel::html_escape(text); }

// Local time for people reading the page; Qt spares a platform branch.
std::string local_time(std::int64_t seconds, const char* format = "yyyy-MM-dd HH:mm:ss") {
    // Zero and negative times stand for an unknown time, shown as a dash instead of a date around
    // 1970.
    if (seconds <= 0) return "-";
    return QDateTime::fromSecsSinceEpoch(seconds)
        .toString(QString::fromLatin1(format))
        .toStdString();
}

// Appended to the page as it is, not passed through `fmt::format`, where the braces of the rules
// would be read as replacement fields. The class names for the result badge must agree with what
// `result_class` returns.
constexpr const char* STYLE = R"(
body { font-family: -apple-system, "Segoe UI", "DejaVu Sans", Arial, sans-serif; color: #111827;
       margin: 32px; font-size: 13px; }
h1 { font-size: 22px; margin: 0 0 4px 0; }
.sub { color: #4B5563; margin-bottom: 20px; }
table { border-collapse: collapse; width: 100%; }
.facts td { padding: 3px 12px 3px 0; vertical-align: top; }
.facts td:first-child { color: #4B5563; width: 170px; }
.files { margin-top: 18px; }
.files th { text-align: left; border-bottom: 2px solid #1D4ED8; padding: 6px 8px; font-size: 12px; }
.files td { border-bottom: 1px solid #E5E7EB; padding: 4px 8px; font-size: 12px; }
.files td.num { text-align: right; white-space: nowrap; }
.files tr:nth-child(even) td { background: #F9FAFB; }
.mono { font-family: "DejaVu Sans Mono", Consolas, monospace; font-size: 11px; }
.result { display: inline-block; padding: 2px 10px; border-radius: 10px; font-weight: bold; }
.copied, .nothing-new { background: #DCFCE7; color: #166534; }
.failed { background: #FEE2E2; color: #991B1B; }
.stopped { background: #FEF3C7; color: #92400E; }
.flag { color: #B45309; font-weight: bold; }
h2 { font-size: 15px; margin: 22px 0 8px 0; }
@media print { body { margin: 12mm; } .files tr { page-break-inside: avoid; } }
)";

// Scales the samples into a fixed plot area, 654 wide and 146 high. The samples must be in order
// of time, since the last one sets the width of the time axis. Fewer than two give no line, so a
// sentence takes the chart's place.
std::string speed_chart(const std::vector<std::pair<double, double>>& samples) {
    if (samples.size() < 2) return "<p class=\"sub\">Too short a copy for a speed chart.</p>";
    constexpr double WIDTH = 720, HEIGHT = 180, LEFT = 56, BOTTOM = 24, TOP = 10;
    // The floors of 1 here and for `peak` keep the divisions below away from zero. A copy with no
    // speed at all draws a flat line at the bottom.
    const double last = std::max(samples.back().first, 1.0);
    double peak = 1.0;
    for (const auto& [t, speed] : samples) peak = std::max(peak, speed);
    std::string points;
    for (const auto& [t, speed] : samples) {
        const double x = LEFT + t / last * (WIDTH - LEFT - 10);
        // SVG counts y downwards, so the speed is turned over: the peak lands at y 10 and zero at
        // 156. A sample at half the time and half the peak lands at 383,83.
        const double y = TOP + (1.0 - speed / peak) * (HEIGHT - TOP - BOTTOM);
        points += fmt::format("{:.1f},{:.1f} ", x, y);
    }
    // The fields are numbered because several values are used more than once. A new argument must
    // go at the end, or the numbers after it shift.
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
        "viewBox=\"0 0 {0} {1}\" role=\"img\" aria-label=\"Copy speed over time\">"
        "<rect x=\"{2}\" y=\"{3}\" width=\"{4}\" height=\"{5}\" fill=\"#F9FAFB\" "
        "stroke=\"#D1D5DB\"/>"
        "<polyline fill=\"none\" stroke=\"#2563EB\" stroke-width=\"2\" points=\"{6}\"/>"
        "<text x=\"{7}\" y=\"{8}\" font-size=\"10\" text-anchor=\"end\">{9}</text>"
        "<text x=\"{7}\" y=\"{10}\" font-size=\"10\" text-anchor=\"end\">0</text>"
        "<text x=\"{2}\" y=\"{11}\" font-size=\"10\">0 s</text>"
        "<text x=\"{12}\" y=\"{11}\" font-size=\"10\" text-anchor=\"end\">{13}</text>"
        "</svg>",
        WIDTH, HEIGHT, LEFT, TOP, WIDTH - LEFT - 10, HEIGHT - TOP - BOTTOM, points, LEFT - 4,
        TOP + 10, escaped(speed_text(peak)), HEIGHT - BOTTOM, HEIGHT - 6, WIDTH - 10,
        escaped(duration_text(last)));
}

std::string result_class(CardResult result) {
    // Having no default case lets a compiler warn when a new `CardResult` is not handled here. The
    // return after the switch serves values outside the enumerators.
    switch (result) {
        case CardResult::Copied:
            return "copied";
        case CardResult::NothingNew:
            return "nothing-new";
        case CardResult::Failed:
            return "failed";
        case CardResult::Stopped:
            return "stopped";
    }
    return "failed";
}

}  // namespace

std::string render_offload_report(const OffloadReport& report) {
    const CardRecord& card = report.card;
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    html += fmt::format("<title>Offload report: {}</title>", escaped(card.volume));
    html += "<style>";
    html += STYLE;
    html += "</style></head><body>\n";
    html += fmt::format("<h1>Offload report: {}</h1>", escaped(card.volume));
    html += fmt::format("<div class=\"sub\">Tavrel · {} · {}</div>", escaped(report.project),
                        escaped(local_time(card.ended_at)));

    // This is markup already, with the reason escaped on its own, so the facts below take it
    // without escaping it again.
    std::string result =
        fmt::format("<span class=\"result {}\">{}</span>", result_class(card.result),
                    escaped(card_result_text(card.result)));
    if (!card.reason.empty()) result += " " + escaped(card.reason);
    const auto speed = card.average_speed();
    // Each pair is a label and a value that is finished HTML. The loop that writes the rows
    // escapes neither, so a new text value must be escaped here, and only once, or readers would
    // see the entities themselves.
    const std::pair<const char*, std::string> facts[] = {
        {"Project", escaped(report.project) +
                        (report.project_id.empty() ? "" : " (" + escaped(report.project_id) + ")")},
        {"Capture station", escaped(report.station)},
        {"Volume", escaped(card.volume)},
        {"Local folder", "<span class=\"mono\">" + escaped(card.local_folder) + "</span>"},
        {"Started", escaped(local_time(card.started_at))},
        {"Ended", escaped(local_time(card.ended_at))},
        {"Result", result},
        {"Files copied", std::to_string(card.files_copied)},
        {"Files already there", std::to_string(card.files_skipped)},
        {"Stored beside a differing file",
         card.files_beside > 0 ? fmt::format("<span class=\"flag\">{}</span>", card.files_beside)
                               : std::string("0")},
        {"Resumed after an interruption", std::to_string(card.files_resumed)},
        {"Size copied", escaped(size_text(card.bytes_copied))},
        {"Duration", escaped(duration_text(card.seconds()))},
        {"Average speed", escaped(speed_text(speed))},
        {"Checksums", card.verified ? "verified" : "not verified"},
        {"Ejected", card.ejected ? "yes" : "no"},
    };
    html += "<table class=\"facts\">";
    for (const auto& [label, value] : facts) {
        html += fmt::format("<tr><td>{}</td><td>{}</td></tr>", label, value);
    }
    // Only the first row carries the label, so several destinations read as one entry. With no
    // destination there is no row at all.
    for (std::size_t i = 0; i < card.destinations.size(); ++i) {
        const DestinationResult& destination = card.destinations[i];
        html += fmt::format("<tr><td>{}</td><td><span class=\"mono\">{}</span> {}</td></tr>",
                            i == 0 ? "Destinations" : "", escaped(destination.folder),
                            escaped(destination.result));
    }
    html += "</table>\n<h2>Speed</h2>";
    html += speed_chart(report.speed_samples);
    html += fmt::format("\n<h2>Files ({})</h2>", report.files.size());
    // The order of these five headings must match the cells written for each file below.
    html +=
        "<table class=\"files\"><thead><tr><th>File</th><th>Size</th><th>Modified</th>"
        "<th>Checksum (XXH3-128)</th><th>Outcome</th></tr></thead><tbody>";
    // A file without a checksum says "not verified" whatever the "Checksums" fact above says, as
    // that one comes from the card as a whole.
    for (const auto& file : report.files) {
        html += fmt::format(
            "<tr><td class=\"mono\">{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td>"
            "<td class=\"mono\">{}</td><td>{}</td></tr>",
            escaped(file.path), escaped(size_text(file.size)), escaped(local_time(file.mtime)),
            file.checksum.empty() ? "not verified" : escaped(file.checksum), escaped(file.outcome));
    }
    html += "</tbody></table>\n</body></html>\n";
    return html;
}

fs::path write_offload_report(const fs::path& folder, const OffloadReport& report) {
    // The station's volume name, made fit for any disk the folder is on.
    const std::string volume = portable_name_text(utf8::decode_lossy(report.card.volume));
    // The time is written without colons, which Windows does not allow in file names. Prefix and
    // ending must keep fitting `OFFLOAD_REPORT_PATTERN`, or the MHL history would take the report
    // for one of the card's files.
    const std::string stem = fmt::format("tavrel_report_{}_{}", volume,
                                         local_time(report.card.ended_at, "yyyy-MM-dd_HHmmss"));
    // Does nothing when the folder is already there, and throws when it cannot be made.
    fs::create_directories(folder);
    // A card copied again within the same second keeps its earlier report.
    fs::path path = folder / platform::path_from_utf8(stem + ".html");
    // The first name has no number, so the second report of the same second gets "_2" and the
    // third "_3".
    for (int n = 2; fs::exists(path); ++n)
        path = folder / platform::path_from_utf8(fmt::format("{}_{}.html", stem, n));
    // The page is rendered in full before the call starts, so a failure while rendering leaves no
    // file behind.
    platform::replace_file_atomically(path, render_offload_report(report));
    return path;
}

}  // namespace tavrel
