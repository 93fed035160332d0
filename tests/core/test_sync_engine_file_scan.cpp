/*
 * Checks how the engine gets from a volume's listing to a decision for each file, one step at a
 * time through SyncEngineProbe and on temporary folders. A shell command prints
 * FILE|path|size|time lines, the parser turns them into records and drops system and hidden
 * entries, and the remote path is split below the volume root. The plan then compares size and
 * whole-second time with what lies locally and chooses to copy, skip or store under a numbered
 * name. That comparison depends on a copy being stamped with the remote time, which is tested here
 * too, as is the folder size.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "core/errors.hpp"
#include "support/sync_engine_probe.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::SyncEngineProbe;
using test::TempDir;

// Sets the modification time to `seconds` plus `nanos`.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanos = 0) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const timespec times[2] = {{static_cast<time_t>(seconds), nanos},
                               {static_cast<time_t>(seconds), nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The time is set last, because writing the content would set it to the present again.
void make_file(const fs::path& path, std::string_view content, std::int64_t mtime, long nanos = 0) {
    fs::create_directories(path.parent_path());
    test::write_file(path, content);
    set_mtime(path, mtime, nanos);
}

std::int64_t mtime_seconds(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The struct starts zeroed, so a file that cannot be examined reads as time 0.
    return info.st_mtim.tv_sec;
}

TEST(ScanCommand, QuotesTheVolumeRootForTheShell) {
    // A raw string, so the backslashes reach the shell as written. Pruned folders are not
    // descended into, and $RECYCLE.BIN stands in single quotes so that the shell does not expand
    // it. The stat -f form is the BSD and macOS one; when it fails, echo supplies 0 for the size
    // or time.
    const std::string tail =
        R"(; if [ ! -d "$ROOT" ]; then exit 1; fi; find "$ROOT" \( -name '.Spotlight-V100' -o -name '.fseventsd' -o -name '.Trashes' -o -name '.TemporaryItems' -o -name '.DocumentRevisions-V100' -o -name '$RECYCLE.BIN' -o -name 'System Volume Information' \) -prune -o -mindepth 1 -print 2>/dev/null | while IFS= read -r p; do if [ -f "$p" ]; then sz=$(stat -f '%z' "$p" 2>/dev/null || echo 0); mt=$(stat -f '%m' "$p" 2>/dev/null || echo 0); printf 'FILE|%s|%s|%s\n' "$p" "$sz" "$mt"; fi; done)";
    EXPECT_EQ(SyncEngineProbe::_scan_command("Untitled"), "ROOT=/Volumes/Untitled" + tail);
    EXPECT_EQ(SyncEngineProbe::_scan_command("NO NAME"), "ROOT='/Volumes/NO NAME'" + tail);
    // An apostrophe cannot stand inside single quotes, so the quoting is closed, the apostrophe is
    // added in double quotes, and single quotes are opened again.
    EXPECT_EQ(SyncEngineProbe::_scan_command("Bob's Card"),
              "ROOT='/Volumes/Bob'\"'\"'s Card'" + tail);
}

TEST(ParseScanOutput, ReadsFileLinesInListingOrder) {
    // Lines are trimmed, and those that are not FILE or have too few fields are dropped. A bad
    // number does not lose the file: -5, abc and a size too large for 64 bits all become 0. The
    // record of another volume is kept here, and it is the plan that refuses such a path.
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
    const auto records = SyncEngineProbe::_parse_scan_output(output, "CARD");
    const std::vector<RemoteFileRecord> expected = {
        {"/Volumes/CARD/DCIM/100/B.MOV", "File", 2048, 1700000100},
        {"/Volumes/CARD/A.MOV", "File", 10, 1700000000},
        {"/Volumes/CARD/neg", "File", 0, 0},
        {"/Volumes/CARD/signed", "File", 7, 12},
        {"/Volumes/CARD/huge", "File", 0, 1},
        {"/Volumes/OTHER/x", "File", 1, 2},
    };
    EXPECT_EQ(records, expected);
    EXPECT_TRUE(SyncEngineProbe::_parse_scan_output("", "CARD").empty());
}

// The last two bars delimit size and time and everything before them is the path, so
// take|1|final|cut.MOV stays one name although it holds a number between bars.
TEST(ParseScanOutput, PathHoldingBarsKeepsSizeAndTimeFromTheRight) {
    const auto records = SyncEngineProbe::_parse_scan_output(
        "FILE|/Volumes/CARD/take|1|final|cut.MOV|4096|1700000000\n"
        "FILE|/Volumes/CARD/|lead.MOV|3|4\n",
        "CARD");
    const std::vector<RemoteFileRecord> expected = {
        {"/Volumes/CARD/take|1|final|cut.MOV", "File", 4096, 1700000000},
        {"/Volumes/CARD/|lead.MOV", "File", 3, 4},
    };
    EXPECT_EQ(records, expected);
}

// The parser has to filter for itself: find prunes only the names it lists, so files such as
// .DS_Store and ._A.MOV still come through in its output.
TEST(ParseScanOutput, JunkOnlyVolumeYieldsNothing) {
    const auto records = SyncEngineProbe::_parse_scan_output(
        "FILE|/Volumes/CARD/.DS_Store|6148|1\n"
        "FILE|/Volumes/CARD/._A.MOV|4096|1\n"
        "FILE|/Volumes/CARD/.Trashes/501/x.MOV|1|1\n"
        "FILE|/Volumes/CARD/System Volume Information/IndexerVolumeGuid|76|1\n",
        "CARD");
    EXPECT_TRUE(records.empty());
}

TEST(RelativeVolumeParts, SplitsBelowTheVolumeRoot) {
    const struct {
        std::string path;
        std::vector<std::string> parts;
    } cases[] = {
        {"/Volumes/CARD/DCIM/100/A.MOV", {"DCIM", "100", "A.MOV"}},
        {"/Volumes/CARD//DCIM///A.MOV", {"DCIM", "A.MOV"}},
        {"\\Volumes\\CARD\\DCIM\\A.MOV", {"DCIM", "A.MOV"}},
        {"/Volumes/CARD2/A.MOV", {}},
        {"/Volumes/CARD", {}},
        {"/Volumes/CARD/", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SyncEngineProbe::_relative_volume_parts(c.path, "CARD"), c.parts) << c.path;
    }
}

TEST(ShouldExcludeSyncPath, DropsSystemAndHiddenEntriesAtAnyDepth) {
    const struct {
        std::string path;
        bool excluded;
    } cases[] = {
        {"/Volumes/CARD/DCIM/.thumbs/A.JPG", true},
        {"/Volumes/CARD/Thumbs.db", true},
        {"/Volumes/CARD/thumbs.db", false},
        {"/Volumes/CARD/DCIM/desktop.ini", true},
        {"/Volumes/CARD/$RECYCLE.BIN/x", true},
        {"/Volumes/CARD/a/System Volume Information", true},
        {"/Volumes/CARD/._A.MOV", true},
        {"/Volumes/CARD/DCIM/A.MOV", false},
        {"/elsewhere/A.MOV", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SyncEngineProbe::_should_exclude_sync_path(c.path, "CARD"), c.excluded) << c.path;
    }
    EXPECT_TRUE(SyncEngineProbe::_is_excluded_entry_name(""));
}

class PlanFileSync : public ::testing::Test {
protected:
    // Members are initialized in the order they are declared, so dir must stay ahead of dest,
    // which is built from it.
    TempDir dir{"tavrel-plan"};
    fs::path dest = dir / "CARD";
    SyncEngineProbe engine;

    FilePlan plan(const std::string& remote, std::int64_t size, std::int64_t mtime) {
        return engine._plan_file_sync(remote, "CARD", dest, size, mtime);
    }
};

TEST_F(PlanFileSync, NothingLocalPlansCopyIntoTheVolumeFolder) {
    const auto p = plan("/Volumes/CARD/DCIM/A.MOV", 10, 100);
    EXPECT_EQ(p.action, TransferAction::Copy);
    EXPECT_EQ(p.target, dest / "DCIM" / "A.MOV");
}

TEST_F(PlanFileSync, MatchIsBySizeAndWholeSecondTime) {
    // The local time is 100.7 seconds. Its fraction is cut off and not rounded, so it equals a
    // remote 100 and differs from 101.
    make_file(dest / "A.MOV", "0123456789", 100, 700000000);
    EXPECT_EQ(plan("/Volumes/CARD/A.MOV", 10, 100).action, TransferAction::Skip);
    const auto later = plan("/Volumes/CARD/A.MOV", 10, 101);
    EXPECT_EQ(later.action, TransferAction::RenameCopy);
    EXPECT_EQ(later.target, dest / "A_1.MOV");
    EXPECT_EQ(plan("/Volumes/CARD/A.MOV", 11, 100).action, TransferAction::RenameCopy);
}

TEST_F(PlanFileSync, FolderWhereTheFileShouldGoPlansNumberedName) {
    // A folder can never match a file, so the name counts as taken; with no suffix to keep, the
    // number goes at the end.
    fs::create_directories(dest / "CLIP");
    const auto p = plan("/Volumes/CARD/CLIP", 1, 1);
    EXPECT_EQ(p.action, TransferAction::RenameCopy);
    EXPECT_EQ(p.target, dest / "CLIP_1");
}

TEST_F(PlanFileSync, DifferingLocalFileIsKeptAndRemoteStoredBeside) {
    // The local files have five bytes against nine for the remote, so none match, and with _1 and
    // _2 taken the first free number is 3.
    make_file(dest / "A001.MOV", "local", 50);
    make_file(dest / "A001_1.MOV", "older", 51);
    make_file(dest / "A001_2.MOV", "other", 52);
    const auto p = plan("/Volumes/CARD/A001.MOV", 9, 100);
    EXPECT_EQ(p.action, TransferAction::RenameCopy);
    EXPECT_EQ(p.target, dest / "A001_3.MOV");
    EXPECT_EQ(test::read_file(dest / "A001.MOV"), "local");
}

TEST_F(PlanFileSync, NumberedSiblingThatMatchesIsSkipped) {
    // A card whose eject failed is scanned again: its earlier copy beside the
    // differing local file must not be made once more.
    make_file(dest / "A001.MOV", "local", 50);
    make_file(dest / "A001_1.MOV", "older", 51);
    // Nine bytes at time 100, exactly what is asked for below. The target of the skip is this
    // sibling, so the caller learns where the existing copy is.
    make_file(dest / "A001_2.MOV", "remote!!!", 100);
    const auto p = plan("/Volumes/CARD/A001.MOV", 9, 100);
    EXPECT_EQ(p.action, TransferAction::Skip);
    EXPECT_EQ(p.target, dest / "A001_2.MOV");
}

TEST_F(PlanFileSync, PathsThatLeaveTheVolumeFolderAreRefused) {
    // A ".." is refused wherever it stands, even in CARD/a/.., which would resolve to the card
    // folder itself. The last two have no parts below the volume.
    const std::string hostile[] = {
        "/Volumes/CARD/../../etc/passwd", "/Volumes/CARD/DCIM/../../x",
        "/Volumes/CARD/./x/..",           "/Volumes/CARD/a/..",
        "/Volumes/OTHER/A.MOV",           "/Volumes/CARD/",
    };
    for (const auto& remote : hostile) {
        try {
            plan(remote, 1, 1);
            // Reached only when no exception came. One of another type is not caught here and
            // fails the test too.
            ADD_FAILURE() << remote << " was planned";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid remote path for volume 'CARD': " + remote);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "etc"));
}

TEST_F(PlanFileSync, WindowsRefusesDriveColonsAndDeviceNames) {
    SyncEngineOptions options;
    // The platform is an option, so the Windows naming rules can be tested on any system.
    options.platform = platform::Platform::Windows;
    SyncEngineProbe windows(SyncCallbacks{}, options);
    // Device names count in any case, with an extension as in aux.txt, and with a space before the
    // dot. CONSOLE only begins with one and is planned normally.
    for (const std::string remote :
         {"/Volumes/CARD/C:/x.MOV", "/Volumes/CARD/a:b", "/Volumes/CARD/CON",
          "/Volumes/CARD/DCIM/aux.txt", "/Volumes/CARD/lpt1 .log", "/Volumes/CARD/Com9"}) {
        EXPECT_THROW(windows._plan_file_sync(remote, "CARD", dest, 1, 1), ValueError) << remote;
    }
    EXPECT_EQ(windows._plan_file_sync("/Volumes/CARD/CONSOLE.MOV", "CARD", dest, 1, 1).action,
              TransferAction::Copy);
    EXPECT_EQ(plan("/Volumes/CARD/CON", 1, 1).action, TransferAction::Copy);  // fine elsewhere
}

TEST(RenameOnConflict, SplitsStemAndSuffixAtTheLastInnerDot) {
    TempDir dir;
    SyncEngineProbe engine;
    // A dot splits the name only if it is neither the first nor the last character, so .hidden and
    // take. get the number at their end. The folder is empty and still each name becomes _1: the
    // function does not ask whether the original name is free, so call it only once that is known
    // to be taken.
    const struct {
        std::string name;
        std::string free_name;
    } cases[] = {
        {"A001.MOV", "A001_1.MOV"}, {"archive.tar.gz", "archive.tar_1.gz"},
        {"README", "README_1"},     {"take.", "take._1"},
        {".hidden", ".hidden_1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine._rename_on_conflict(dir / c.name), dir / c.free_name) << c.name;
    }
}

TEST(ApplyRemoteMtime, SetsWholeSecondsAndLeavesZeroAlone) {
    TempDir dir;
    make_file(dir / "a", "x", 5);
    SyncEngineProbe::_apply_remote_mtime(dir / "a", 1700000000);
    EXPECT_EQ(mtime_seconds(dir / "a"), 1700000000);
    // The scan reports 0 when it could not read a time, so 0 means unknown and must not reset the
    // file to 1970.
    SyncEngineProbe::_apply_remote_mtime(dir / "a", 0);
    EXPECT_EQ(mtime_seconds(dir / "a"), 1700000000);
    SyncEngineProbe::_apply_remote_mtime(dir / "missing", 1700000000);  // no error
    // Closes the loop: a file stamped with the remote time is recognized by the comparison that
    // plans a skip.
    EXPECT_TRUE(SyncEngineProbe::_local_file_matches_source(dir / "a", 1, 1700000000));
}

TEST(FolderSize, SumsRegularFilesWithoutFollowingLinkedFolders) {
    TempDir dir;
    // A missing folder counts as 0 and does not throw.
    EXPECT_EQ(SyncEngineProbe::_folder_size(dir / "missing"), 0);
    fs::create_directories(dir / "empty");
    EXPECT_EQ(SyncEngineProbe::_folder_size(dir / "empty"), 0);

    make_file(dir / "v" / "a", "12345", 1);
    make_file(dir / "v" / ".hidden" / "b", "123", 1);
    make_file(dir / "outside" / "big", std::string(1000, 'x'), 1);
    fs::create_directory_symlink(dir / "outside", dir / "v" / "link");
    // 5 + 3 bytes: the hidden folder is counted, the 1000 bytes behind the link are not.
    EXPECT_EQ(SyncEngineProbe::_folder_size(dir / "v"), 8);
}

}  // namespace
}  // namespace tavrel
