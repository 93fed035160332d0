// The offload report of a card: self-contained HTML (no script, nothing
// fetched), every file with its figures, and the speed chart inline; rendered
// by a real browser engine (headless Chromium) to check that it shows.

#include "core/offload_report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Builds a report that reaches the special cases of the page: a destination that is not mounted, a
// file stored beside another, rows with an empty checksum, and names holding characters that HTML
// must escape. The local folder is a parameter, so one test can use a made-up path and the other a
// real one.
OffloadReport sample_report(const fs::path& local) {
    OffloadReport report;
    report.project = "Harbor Night Shoot";
    report.project_id = "HNS-2026-014";
    report.station = "192.168.1.40";
    report.card.volume = "EOS_DIGITAL";
    report.card.result = CardResult::Copied;
    report.card.files_copied = 3;
    report.card.files_skipped = 1;
    report.card.files_beside = 1;
    // The 64-bit type is needed because 3 << 30 is 3221225472, beyond a 32-bit int. The page is
    // expected to show it as "3.0 GB".
    report.card.bytes_copied = std::int64_t{3} << 30;
    report.card.started_at = 1760000000;
    report.card.ended_at = 1760000042;
    report.card.ejected = true;
    report.card.local_folder = (local / "EOS_DIGITAL").string();
    report.card.destinations = {{local.string(), "verified"},
                                {"/Volumes/Shuttle & Co", "is not mounted"}};
    report.files = {
        {"DCIM/100CANON/IMG_0001.CR3", 31457280, 1759990000, "", "copied"},
        {"DCIM/100CANON/MVI_0002.MP4", 3186622464, 1759990100, "5f3c9a0e2b7d41c6a8e9f0b1c2d3e4f5",
         "stored beside as MVI_0002 (1).MP4"},
        {"DCIM/100CANON/<odd & \"name\">.JPG", 1024, 1759990200, "", "already there"},
    };
    // One sample every two seconds from 0 to 42 gives 22 points over the 42 seconds between start
    // and end. The remainder makes the line uneven: second 8 gives 71 MiB/s.
    for (int second = 0; second <= 42; second += 2) {
        report.speed_samples.emplace_back(second, (70.0 + (second % 7)) * 1048576.0);
    }
    return report;
}

TEST(OffloadReport, SelfContainedAndComplete) {
    const std::string html = render_offload_report(sample_report("/footage"));
    // Each of these would run code or make the page depend on something outside its own file.
    for (const char* forbidden : {"<script", "src=", "href=", "@import", "url("}) {
        EXPECT_EQ(html.find(forbidden), std::string::npos) << forbidden;
    }
    // The escaped forms prove that file and destination names are not put into the markup raw.
    for (const char* expected :
         {"Harbor Night Shoot", "HNS-2026-014", "192.168.1.40", "EOS_DIGITAL",
          "DCIM/100CANON/MVI_0002.MP4", "stored beside as MVI_0002 (1).MP4",
          "5f3c9a0e2b7d41c6a8e9f0b1c2d3e4f5", "not verified", "<svg", "<polyline", "@media print",
          "3.0 GB", "&lt;odd &amp; &quot;name&quot;&gt;.JPG", "Destinations",
          "/Volumes/Shuttle &amp; Co</span> is not mounted"}) {
        EXPECT_NE(html.find(expected), std::string::npos) << expected;
    }
}

TEST(OffloadReport, WrittenBesideTheCardsFilesAndRenderedByChromium) {
    test::TempDir local;
    const auto report = sample_report(local.path());
    const fs::path page = write_offload_report(local.path() / "EOS_DIGITAL", report);
    EXPECT_EQ(page.parent_path(), local.path() / "EOS_DIGITAL");
    EXPECT_TRUE(
        std::regex_match(page.filename().string(),
                         std::regex(R"(tavrel_report_EOS_DIGITAL_\d{4}-\d\d-\d\d_\d{6}\.html)")));
    // The same card ended again within that second: a report of its own.
    const std::string first = test::read_file(page);
    // The second report must take a free name with "_2" before the extension, and the first must
    // keep its content.
    const fs::path again = write_offload_report(local.path() / "EOS_DIGITAL", report);
    EXPECT_EQ(again.filename().string(), page.stem().string() + "_2.html");
    EXPECT_EQ(test::read_file(page), first);

    std::string chromium;
    for (const char* name : {"chromium", "chromium-browser"}) {
        // The shell's own lookup finds the browser on the PATH without starting it, and the first
        // name found wins.
        if (test::run_program("sh", {"-c", std::string("command -v ") + name}).exit_code == 0) {
            chromium = name;
            break;
        }
    }
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";

    const char* shots = std::getenv("TAVREL_SCREENSHOT_DIR");
    const fs::path png =
        shots ? fs::path(shots) / "offload_report.png" : local.path() / "offload_report.png";
    fs::create_directories(png.parent_path());
    // A picture left in the screenshot folder by an earlier run would otherwise pass the existence
    // check below.
    fs::remove(png);
    const auto result = test::run_program(
        chromium,
        {"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
         "--window-size=1000,1300", "--screenshot=" + png.string(), "file://" + page.string()},
        {{"HOME", local.path().string()}}, "", std::chrono::seconds(180));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_TRUE(fs::exists(png)) << result.err;
    std::ifstream in(png, std::ios::binary);
    // The buffer starts as eight zero bytes, so a file too short to fill it fails the comparison
    // with the PNG signature.
    std::string magic(8, '\0');
    in.read(magic.data(), 8);
    EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_GT(fs::file_size(png), 20000u) << "a page with text and a chart, not a blank";
}

}  // namespace
}  // namespace tavrel
