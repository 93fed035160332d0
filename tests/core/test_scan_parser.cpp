/*
 * Pins both ends of a volume listing: the shell text that scan_command builds and the records that
 * parse_scan_output reads back from lines of the form FILE|path|size|time. The command is compared
 * as text and not run, and the parser is fed hand-written output, so the tests need no mounted
 * volume. A change to the line format has to be made on both sides.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sync_engine/scan_parser.hpp"

namespace tavrel {
namespace {

// The batched find leaves out paths that hold a newline, since such a path would split its record
// over two lines. A second find takes those, and its read loop prints only the pieces that name an
// existing file.
TEST(ScanCommand, QuotesTheVolumeRootForTheShellAndFallsBackToOneStatPerFile) {
    // The batched listing first; on a station that cannot do it, the marker
    // line and the per-file listing.
    const std::string batched =
        R"sh(; if [ ! -d "$ROOT" ]; then exit 1; fi; if [ "$(find "$ROOT" -prune -exec stat -L -f '%HT' {} + 2>/dev/null)" = Directory ]; then LC_ALL=C find "$ROOT" \( -name '.Spotlight-V100' -o -name '.fseventsd' -o -name '.Trashes' -o -name '.TemporaryItems' -o -name '.DocumentRevisions-V100' -o -name '$RECYCLE.BIN' -o -name 'System Volume Information' \) -prune -o -mindepth 1 ! -path '*)sh"
        "\n"
        R"sh(*' \( -type f -o -type l \) -exec stat -L -f '%HT|%N|%z|%m' {} + 2>/dev/null | LC_ALL=C sed -n 's/^Regular File|/FILE|/p'; LC_ALL=C find "$ROOT" \( -name '.Spotlight-V100' -o -name '.fseventsd' -o -name '.Trashes' -o -name '.TemporaryItems' -o -name '.DocumentRevisions-V100' -o -name '$RECYCLE.BIN' -o -name 'System Volume Information' \) -prune -o -mindepth 1 -path '*)sh"
        "\n"
        R"sh(*' -print 2>/dev/null | while IFS= read -r p; do if [ -f "$p" ]; then printf 'FILE|%s|%s|%s\n' "$p" "$(stat -L -f '%z' "$p" 2>/dev/null || echo 0)" "$(stat -L -f '%m' "$p" 2>/dev/null || echo 0)"; fi; done; else echo 'SCAN|per-file'; )sh";
    // Completes the else branch that the batched text leaves open: the last fi here closes the
    // outer check on stat, so neither half is a complete command by itself.
    const std::string per_file =
        R"sh(find "$ROOT" \( -name '.Spotlight-V100' -o -name '.fseventsd' -o -name '.Trashes' -o -name '.TemporaryItems' -o -name '.DocumentRevisions-V100' -o -name '$RECYCLE.BIN' -o -name 'System Volume Information' \) -prune -o -mindepth 1 -print 2>/dev/null | while IFS= read -r p; do if [ -f "$p" ]; then sz=$(stat -L -f '%z' "$p" 2>/dev/null || echo 0); mt=$(stat -L -f '%m' "$p" 2>/dev/null || echo 0); printf 'FILE|%s|%s|%s\n' "$p" "$sz" "$mt"; fi; done; fi)sh";
    const std::string tail = batched + per_file;
    EXPECT_EQ(scan_command("Untitled"), "ROOT=/Volumes/Untitled" + tail);
    EXPECT_EQ(scan_command("NO NAME"), "ROOT='/Volumes/NO NAME'" + tail);
    // An apostrophe cannot stand inside single quotes, so the quoting closes, adds the apostrophe
    // in double quotes and opens again.
    EXPECT_EQ(scan_command("Bob's Card"), "ROOT='/Volumes/Bob'\"'\"'s Card'" + tail);
}

TEST(ParseScanOutput, ReadsFileLinesInListingOrder) {
    const std::string output =
        "FILE|/Volumes/CARD/DCIM/100/B.MOV|2048|1700000100\n"
        "  FILE|/Volumes/CARD/A.MOV|10|1700000000  \r\n"
        "\n"
        "DIR|/Volumes/CARD/DCIM|0|0\n"
        "FILE|/Volumes/CARD/short|5\n"
        "garbage without separators\n"
        "FILE|/Volumes/CARD/neg|-5|abc\n"
        "FILE|/Volumes/CARD/signed| +7 | 12 \n"
        "FILE|/Volumes/CARD/huge|99999999999999999999999|1\n"
        "FILE|/Volumes/OTHER/x|1|2";
    // The volume name does not act as a filter on the path: the record under /Volumes/OTHER is
    // kept although CARD is passed.
    const auto records = parse_scan_output(output, "CARD");
    const std::vector<RemoteFileRecord> expected = {
        {"/Volumes/CARD/DCIM/100/B.MOV", "File", 2048, 1700000100},
        {"/Volumes/CARD/A.MOV", "File", 10, 1700000000},
        {"/Volumes/CARD/neg", "File", 0, 0},
        {"/Volumes/CARD/signed", "File", 7, 12},
        {"/Volumes/CARD/huge", "File", 0, 1},
        {"/Volumes/OTHER/x", "File", 1, 2},
    };
    EXPECT_EQ(records, expected);
    EXPECT_TRUE(parse_scan_output("", "CARD").empty());
}

// The last bar marks off the time and the one before it the size; whatever is left is the path.
// Splitting from the left would end the first path at "take" and read 1 as its size.
TEST(ParseScanOutput, PathHoldingBarsKeepsSizeAndTimeFromTheRight) {
    const auto records = parse_scan_output(
        "FILE|/Volumes/CARD/take|1|final|cut.MOV|4096|1700000000\n"
        "FILE|/Volumes/CARD/|lead.MOV|3|4\n",
        "CARD");
    const std::vector<RemoteFileRecord> expected = {
        {"/Volumes/CARD/take|1|final|cut.MOV", "File", 4096, 1700000000},
        {"/Volumes/CARD/|lead.MOV", "File", 3, 4},
    };
    EXPECT_EQ(records, expected);
}

// The scan command prunes system folders but not .DS_Store or names starting with ._, so the
// parser has to drop those itself. Folder names count as well: x.MOV is an ordinary name and goes
// because it lies under .Trashes.
TEST(ParseScanOutput, JunkOnlyVolumeYieldsNothing) {
    const auto records = parse_scan_output(
        "FILE|/Volumes/CARD/.DS_Store|6148|1\n"
        "FILE|/Volumes/CARD/._A.MOV|4096|1\n"
        "FILE|/Volumes/CARD/.Trashes/501/x.MOV|1|1\n"
        "FILE|/Volumes/CARD/System Volume Information/IndexerVolumeGuid|76|1\n",
        "CARD");
    EXPECT_TRUE(records.empty());
}

}  // namespace
}  // namespace tavrel
