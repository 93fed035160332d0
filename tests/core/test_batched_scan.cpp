// The one-pass remote scan against the capture-station double: what it lists
// of a card with pruned folders, links and awkward names, and its fall-back
// on a station whose stat knows only the per-file forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/scan/batched_scan.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/shell_quote.hpp"
#include "support/station_double.hpp"
#include "support/station_login.hpp"

namespace tavrel::scan {
namespace {

using test::StationTest;

// Lists with one stat per file, as a station without the batched forms must.
constexpr std::string_view PER_FILE_LISTING =
    R"sh(find "$ROOT" -mindepth 1 -type f | while IFS= read -r p; do printf 'FILE|%s|%s|%s\n' "$p" "$(stat -f '%z' "$p")" "$(stat -f '%m' "$p")"; done)sh";

// Splits on newlines and sorts, so a test can compare whole listings without relying on the order
// in which the station walks its folders. A final newline adds no empty entry, and empty text
// gives an empty list.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // On a last line without a newline, `end` is npos; the count is then far too large and
        // substr cuts it at the end of the text.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

class BatchedScan : public StationTest {
protected:
    // Quotes the volume's path for the remote shell and runs the scan over ssh. The exit status
    // goes to last_exit, so a test reads that only after the call.
    std::string scan(const std::string& volume) {
        test::StationLogin login(station());
        const auto result = login.ssh(
            batched_scan_command(quote_posix_shell("/Volumes/" + volume), PER_FILE_LISTING));
        last_exit = result.exit_code;
        return result.out;
    }
    int last_exit = 0;
};

TEST_F(BatchedScan, ListsRegularFilesAndLinksToThemWithTheTargetsSize) {
    auto& s = station();
    s.create_file("/Volumes/SCAN/DCIM/100CANON/IMG_0001.JPG", "jpeg bytes", 1700000001);
    // The name holds the field separator itself. The line still reads unambiguously from the
    // right, where the last two fields are the size and the time.
    s.create_file("/Volumes/SCAN/My Clips/a b|c.MOV", "movie", 1700000002);
    s.create_file("/Volumes/SCAN/empty.txt", "", 1700000003);
    // This file and the next two lie in folders that the scan prunes, so none of them is in the
    // expected list.
    s.create_file("/Volumes/SCAN/.Trashes/501/old.JPG", "trash", 1700000004);
    s.create_file("/Volumes/SCAN/$RECYCLE.BIN/x", "bin", 1700000005);
    s.create_file("/Volumes/SCAN/System Volume Information/y", "svi", 1700000006);
    // The target is relative to the links folder. The link is listed under its own path, but with
    // the 10 bytes and the time of IMG_0001.JPG.
    s.create_symlink("../DCIM/100CANON/IMG_0001.JPG", "/Volumes/SCAN/links/to_file.JPG");
    // Following this link would list the card's pictures a second time, so neither it nor the
    // broken link below yields a line.
    s.create_symlink("../DCIM", "/Volumes/SCAN/links/to_dir");
    s.create_symlink("nowhere", "/Volumes/SCAN/links/broken");

    const auto out = scan("SCAN");
    EXPECT_EQ(last_exit, 0);
    EXPECT_FALSE(fell_back_to_per_file(out));
    const std::vector<std::string> expected = {
        "FILE|/Volumes/SCAN/DCIM/100CANON/IMG_0001.JPG|10|1700000001",
        "FILE|/Volumes/SCAN/My Clips/a b|c.MOV|5|1700000002",
        "FILE|/Volumes/SCAN/empty.txt|0|1700000003",
        "FILE|/Volumes/SCAN/links/to_file.JPG|10|1700000001",
    };
    EXPECT_EQ(sorted_lines(out), expected) << out;
    s.remove_volume("SCAN");
}

TEST_F(BatchedScan, ANameWithANewlineIsReadLineByLineAsThePerFileListingReadsIt) {
    auto& s = station();
    s.create_file("/Volumes/NL/A.JPG", "jpeg", 1700000020);
    // Split at its newline, this path reads as /Volumes/NL/evil, which is no file, and
    // /etc/passwd, which the station has. The path after it splits into two parts that name no
    // file, so two lines remain in all.
    s.create_file("/Volumes/NL/evil\n/etc/passwd", "not a password file", 1700000021);
    s.create_file("/Volumes/NL/dir\nname/C.MOV", "clip", 1700000022);
    const auto out = scan("NL");
    EXPECT_EQ(last_exit, 0);
    EXPECT_FALSE(fell_back_to_per_file(out));
    // No line carries a piece of a split stat record; the part after the
    // newline is a path of its own, listed only when it names a file.
    const auto lines = sorted_lines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(lines[0], "FILE|/Volumes/NL/A.JPG|4|1700000020") << out;
    // Only the start is compared, because the size and time are those of the station's own file.
    EXPECT_EQ(lines[1].rfind("FILE|/etc/passwd|", 0), 0u) << out;
    s.remove_volume("NL");
}

TEST_F(BatchedScan, AMissingVolumeExitsWithStatusOneAndNoOutput) {
    EXPECT_EQ(scan("NOT_THERE"), "");
    EXPECT_EQ(last_exit, 1);
}

TEST_F(BatchedScan, AStationWithoutTheBatchedFormsListsFileByFileAfterTheMarker) {
    auto& s = station();
    s.create_file("/Volumes/OLD/A001.MOV", "clip", 1700000010);
    s.create_file("/Volumes/OLD/B/B002.MOV", "clip two", 1700000011);
    s.set_per_file_stat_only(true);
    const auto out = scan("OLD");
    // Switched back before the checks, as only the scan needs the limited stat.
    s.set_per_file_stat_only(false);
    EXPECT_TRUE(fell_back_to_per_file(out)) << out;
    // Sorting puts the marker last here, wherever it stood in the output.
    const std::vector<std::string> expected = {
        "FILE|/Volumes/OLD/A001.MOV|4|1700000010",
        "FILE|/Volumes/OLD/B/B002.MOV|8|1700000011",
        std::string(PER_FILE_MARKER),
    };
    EXPECT_EQ(sorted_lines(out), expected) << out;
    s.remove_volume("OLD");
}

}  // namespace
}  // namespace tavrel::scan
