#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sync_engine/scan_parser.hpp"

namespace tavrel {
namespace {

TEST(ScanCommand, QuotesTheVolumeRootForTheShell) {
    const std::string tail =
        R"(; if [ ! -d "$ROOT" ]; then exit 1; fi; find "$ROOT" \( -name '.Spotlight-V100' -o -name '.fseventsd' -o -name '.Trashes' -o -name '.TemporaryItems' -o -name '.DocumentRevisions-V100' -o -name '$RECYCLE.BIN' -o -name 'System Volume Information' \) -prune -o -mindepth 1 -print 2>/dev/null | while IFS= read -r p; do if [ -f "$p" ]; then sz=$(stat -f '%z' "$p" 2>/dev/null || echo 0); mt=$(stat -f '%m' "$p" 2>/dev/null || echo 0); printf 'FILE|%s|%s|%s\n' "$p" "$sz" "$mt"; fi; done)";
    EXPECT_EQ(scan_command("Untitled"), "ROOT=/Volumes/Untitled" + tail);
    EXPECT_EQ(scan_command("NO NAME"), "ROOT='/Volumes/NO NAME'" + tail);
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
