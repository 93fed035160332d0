/*
 * Checks how a card file's path, size and time become a local target and an action: Copy where the
 * place is free, Skip where a matching copy stands, RenameCopy to a numbered name where something
 * else is in the way. The fixture plans against real files in a temporary folder. Where several
 * card files compete for names, one LocalNamer is passed to each plan, so that names handed out
 * earlier count. The remaining tests cover the volume's own folder, the numbering of names and the
 * size of a folder tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/platform/name_probe.hpp"
#include "core/sync_engine/file_planner.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The local disk's own refusals come on top of the station's rules.
constexpr bool WINDOWS_DISK = platform::current_platform() == platform::Platform::Windows;

// The time is set last, since writing the content would change it again.
void make_file(const fs::path& path, std::string_view content, std::int64_t mtime, long nanos = 0) {
    fs::create_directories(path.parent_path());
    test::write_file(path, content);
    test::set_mtime(path, mtime, nanos);
}

class PlanFileSync : public ::testing::Test {
protected:
    TempDir dir{"tavrel-plan"};
    fs::path dest = dir / "CARD";

    // Plans under Linux rules whatever system runs the test; a disk that refuses a name itself can
    // still change the target.
    FilePlan plan(const std::string& remote, std::int64_t size, std::int64_t mtime) {
        return plan_file_sync(remote, "CARD", dest, size, mtime, platform::Platform::Linux);
    }
};

TEST_F(PlanFileSync, NothingLocalPlansCopyIntoTheVolumeFolder) {
    const auto p = plan("/Volumes/CARD/DCIM/A.MOV", 10, 100);
    EXPECT_EQ(p.action, TransferAction::Copy);
    // /Volumes/CARD is replaced by `dest`, and the folders below it are kept.
    EXPECT_EQ(p.target, dest / "DCIM" / "A.MOV");
}

TEST_F(PlanFileSync, MatchIsBySizeAndWholeSecondTime) {
    // The local copy is from 100.7 s. A card time of 100 matches, as the fraction is dropped; 101
    // does not, so nothing is rounded up.
    make_file(dest / "A.MOV", "0123456789", 100, 700000000);
    EXPECT_EQ(plan("/Volumes/CARD/A.MOV", 10, 100).action, TransferAction::Skip);
    const auto later = plan("/Volumes/CARD/A.MOV", 10, 101);
    EXPECT_EQ(later.action, TransferAction::RenameCopy);
    EXPECT_EQ(later.target, dest / "A_1.MOV");
    // The time matches here, but 11 bytes against 10 is enough to make it another file.
    EXPECT_EQ(plan("/Volumes/CARD/A.MOV", 11, 100).action, TransferAction::RenameCopy);
}

TEST_F(PlanFileSync, FolderWhereTheFileShouldGoPlansNumberedName) {
    // A folder can neither match a file nor be replaced by one, so it counts as a conflict and the
    // number goes on the file's name.
    fs::create_directories(dest / "CLIP");
    const auto p = plan("/Volumes/CARD/CLIP", 1, 1);
    EXPECT_EQ(p.action, TransferAction::RenameCopy);
    EXPECT_EQ(p.target, dest / "CLIP_1");
}

TEST_F(PlanFileSync, DifferingLocalFileIsKeptAndRemoteStoredBeside) {
    // All three local files have 5 bytes against the card's 9, so the search passes A001_1 and
    // A001_2 and stops at the free A001_3.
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
    // Nine bytes at time 100, the same as the card file. The search must go on past the differing
    // A001_1 to reach it.
    make_file(dest / "A001_2.MOV", "remote!!!", 100);
    const auto p = plan("/Volumes/CARD/A001.MOV", 9, 100);
    EXPECT_EQ(p.action, TransferAction::Skip);
    EXPECT_EQ(p.target, dest / "A001_2.MOV");
}

TEST_F(PlanFileSync, PathsThatLeaveTheVolumeFolderAreRefused) {
    // A path with `..` is refused even where it would end inside the volume, as a/.. does: it is
    // not tidied up first. Another volume's path and the bare volume root are refused as well.
    const std::string hostile[] = {
        "/Volumes/CARD/../../etc/passwd", "/Volumes/CARD/DCIM/../../x",
        "/Volumes/CARD/./x/..",           "/Volumes/CARD/a/..",
        "/Volumes/OTHER/A.MOV",           "/Volumes/CARD/",
    };
    for (const auto& remote : hostile) {
        try {
            plan(remote, 1, 1);
            // A row that is wrongly planned is recorded as a failure and the loop goes on, so each
            // row gets its own result.
            ADD_FAILURE() << remote << " was planned";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid remote path for volume 'CARD': " + remote);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "etc"));
}

TEST_F(PlanFileSync, NamesWindowsRefusesGetSafeNamesBesideWhereTheyBelong) {
    // Each part of the path is judged alone: C: is changed while x.MOV below it stays. Reserved
    // names count in any letter case and with an extension, and the extension stays last, so
    // aux.txt still ends in .txt.
    const struct {
        std::string remote;
        fs::path target;
    } cases[] = {
        {"/Volumes/CARD/C:/x.MOV", dest / "C_~8cda35d8" / "x.MOV"},
        {"/Volumes/CARD/a:b", dest / "a_b~08bd8540"},
        {"/Volumes/CARD/CON", dest / "CON~3367e86b"},
        {"/Volumes/CARD/DCIM/aux.txt", dest / "DCIM" / "aux~c2a33e3f.txt"},
        {"/Volumes/CARD/lpt1 .log", dest / "lpt1 ~771f4982.log"},
        {"/Volumes/CARD/Com9", dest / "Com9~a96f4dc5"},
    };
    for (const auto& c : cases) {
        const FilePlan p =
            plan_file_sync(c.remote, "CARD", dest, 1, 1, platform::Platform::Windows);
        // A changed name is not a conflict: the action stays Copy, and safe_named alone tells of
        // the change.
        EXPECT_EQ(p.action, TransferAction::Copy) << c.remote;
        EXPECT_EQ(p.target, c.target) << c.remote;
        EXPECT_TRUE(p.safe_named) << c.remote;
    }
    // CONSOLE only begins like the reserved CON and keeps its name.
    const FilePlan console = plan_file_sync("/Volumes/CARD/CONSOLE.MOV", "CARD", dest, 1, 1,
                                            platform::Platform::Windows);
    EXPECT_EQ(console.target, dest / "CONSOLE.MOV");
    EXPECT_FALSE(console.safe_named);
    // Fine elsewhere; a Windows disk refuses it whatever the station's system.
    EXPECT_EQ(plan("/Volumes/CARD/CON", 1, 1).target,
              WINDOWS_DISK ? dest / "CON~3367e86b" : dest / "CON");
}

TEST_F(PlanFileSync, ASafeNamedCopyFromEarlierIsFoundAndSkipped) {
    // The safe name must come out the same for the same card name in each run. If it varied, this
    // earlier copy would not be found and every scan would add another.
    make_file(dest / "a_b~08bd8540", "0123456789", 100, 0);
    const FilePlan p =
        plan_file_sync("/Volumes/CARD/a:b", "CARD", dest, 10, 100, platform::Platform::Windows);
    EXPECT_EQ(p.action, TransferAction::Skip);
    EXPECT_EQ(p.target, dest / "a_b~08bd8540");
}

TEST_F(PlanFileSync, ANameHandedOutBesideIsNotTakenForTheCardFileOfThatName) {
    // The local A.MOV differs; the card holds A.MOV and A_1.MOV, of the same
    // size and time. Whichever is planned first, each gets a place of its
    // own, and neither is skipped for the other's copy.
    for (const bool numbered_first : {false, true}) {
        SCOPED_TRACE(numbered_first ? "A_1.MOV first" : "A.MOV first");
        // Each order starts again from the older take alone, without the copy made in the previous
        // round.
        fs::remove_all(dest);
        make_file(dest / "A.MOV", "an older take", 50);
        LocalNamer namer(dest, local_name_rules(platform::Platform::Linux), platform::probe_name,
                         platform::NameFolding{true, false});
        // Captures the namer by reference, so both plans and the later repeats share one memory of
        // which card file holds which name.
        const auto plan_card = [&](const std::string& name) {
            return plan_file_sync("/Volumes/CARD/" + name, "CARD", 9, 100, namer);
        };
        const FilePlan first = plan_card(numbered_first ? "A_1.MOV" : "A.MOV");
        // The first copy is made before the second is planned.
        make_file(first.target, "card file", 100);
        const FilePlan second = plan_card(numbered_first ? "A.MOV" : "A_1.MOV");
        // `plain` is the card's A.MOV and `numbered` its A_1.MOV, whichever was planned first.
        const FilePlan& plain = numbered_first ? second : first;
        const FilePlan& numbered = numbered_first ? first : second;
        EXPECT_EQ(plain.action, TransferAction::RenameCopy);
        // With A.MOV first, its copy now stands at A_1.MOV with 9 bytes at time 100, just what the
        // card's own A_1.MOV has. Size and time alone would skip that file, and it would never be
        // copied.
        EXPECT_NE(numbered.action, TransferAction::Skip);
        EXPECT_NE(plain.target, numbered.target);
        EXPECT_NE(plain.target, dest / "A.MOV");
        // Here the card's A_1.MOV took its own free name, so A.MOV has to pass over that matching
        // copy and gets A_2.MOV.
        if (numbered_first) {
            EXPECT_EQ(numbered.target, dest / "A_1.MOV");
            EXPECT_EQ(plain.target, dest / "A_2.MOV");
        } else {
            EXPECT_EQ(plain.target, dest / "A_1.MOV");
            // Its own name is taken by the other file's copy, so it gets a safe name instead of a
            // further number.
            EXPECT_EQ(numbered.target,
                      dest / safe_local_name("A_1.MOV", 255,
                                             local_name_rules(platform::Platform::Linux)));
            EXPECT_TRUE(numbered.safe_named);
        }
        // Planned again (a retry), each keeps its place.
        EXPECT_EQ(plan_card("A.MOV").target, plain.target);
        // The second file was planned but never written, so its place can only come from the
        // namer's memory.
        EXPECT_EQ(plan_card("A_1.MOV").target, numbered.target);
    }
}

TEST_F(PlanFileSync, NamesThatFoldAlikeNeverShareATarget) {
    // Nothing is written to disk in this test: the clash between A.MOV and a.mov shows only
    // through the names this namer has handed out.
    LocalNamer namer(dest, local_name_rules(platform::Platform::Linux), platform::probe_name,
                     platform::NameFolding{true, true});
    const FilePlan upper = plan_file_sync("/Volumes/CARD/DCIM/A.MOV", "CARD", 9, 100, namer);
    const FilePlan lower = plan_file_sync("/Volumes/CARD/DCIM/a.mov", "CARD", 7, 100, namer);
    EXPECT_EQ(upper.target, dest / "DCIM" / "A.MOV");
    EXPECT_FALSE(upper.safe_named);
    EXPECT_EQ(lower.action, TransferAction::Copy);
    EXPECT_TRUE(lower.safe_named);
    EXPECT_EQ(lower.target.parent_path(), dest / "DCIM");
    // The new name must differ after folding too, or it would still meet A.MOV on the disk.
    EXPECT_NE(folded_name(lower.target.filename().string(), namer.folding()), "a.mov");
}

TEST(LocalVolumeFolder, IsTheVolumesNameWhereTheDiskHoldsItAndCannotLeaveTheRoot) {
    TempDir root{"tavrel-volumes"};
    const LocalNameRules windows = local_name_rules(platform::Platform::Windows);
    const struct {
        std::string volume;
        platform::Platform platform;
        std::string folder;  // empty: the volume's safe name under `platform`'s rules
    } cases[] = {
        {"EOS_DIGITAL", platform::Platform::Linux, "EOS_DIGITAL"},
        {"Day 1: A", platform::Platform::Linux, "Day 1: A"},
        {"Day 1: A", platform::Platform::Windows, ""},
        {"CARD ", platform::Platform::Windows, ""},
        {"CARD ", platform::Platform::Linux, "CARD "},
        {"..", platform::Platform::Linux, ""},
        {".", platform::Platform::Linux, ""},
        {"", platform::Platform::Linux, ""},
    };
    for (const auto& c : cases) {
        // Whether a Windows disk takes a name a Linux station's rules keep
        // is the disk's own matter (Wine and Windows differ).
        if (WINDOWS_DISK && c.platform != platform::Platform::Windows && !c.folder.empty())
            continue;
        const auto folder = local_volume_folder(root.path(), c.volume, c.platform);
        // The safe name is worked out with the same function, within 255, so these rows test when
        // a name is replaced and not its exact spelling.
        const std::string expected = c.folder.empty()
                                         ? safe_local_name(c.volume, 255,
                                                           c.platform == platform::Platform::Windows
                                                               ? windows
                                                               : local_name_rules(c.platform))
                                         : c.folder;
        EXPECT_EQ(folder.path, root.path() / platform::path_from_utf8(expected))
            << "'" << c.volume << "'";
        EXPECT_EQ(folder.renamed, c.folder.empty()) << "'" << c.volume << "'";
        // Joined as they stand, `..` would climb out of the root, and an empty name or `.` would
        // be the root itself.
        EXPECT_EQ(folder.path.parent_path(), root.path()) << "'" << c.volume << "'";
    }
}

TEST(RenameOnConflict, SplitsStemAndSuffixAtTheLastInnerDot) {
    TempDir dir;
    // Only the last dot splits a name, and not when it is the first or last character: `take.` and
    // `.hidden` get the number at their end.
    const struct {
        std::string name;
        std::string free_name;
    } cases[] = {
        {"A001.MOV", "A001_1.MOV"}, {"archive.tar.gz", "archive.tar_1.gz"},
        {"README", "README_1"},     {"take.", "take._1"},
        {".hidden", ".hidden_1"},
    };
    for (const auto& c : cases) {
        // Nothing exists in the folder, yet the number is still added: the function does not try
        // the plain name first.
        EXPECT_EQ(rename_on_conflict(dir / c.name), dir / c.free_name) << c.name;
    }
}

TEST(FolderSize, SumsRegularFilesWithoutFollowingLinkedFolders) {
    TempDir dir;
    EXPECT_EQ(folder_size(dir / "missing"), 0);
    fs::create_directories(dir / "empty");
    EXPECT_EQ(folder_size(dir / "empty"), 0);

    make_file(dir / "v" / "a", "12345", 1);
    make_file(dir / "v" / ".hidden" / "b", "123", 1);
    // Reached only through the link below: following it would give 1008 instead of 5 + 3 = 8.
    make_file(dir / "outside" / "big", std::string(1000, 'x'), 1);
    std::error_code link_error;
    fs::create_directory_symlink(dir / "outside", dir / "v" / "link", link_error);
    // Only under Wine does a failed link skip the test; elsewhere the assertion below fails it.
    if (link_error && test::running_under_wine())
        GTEST_SKIP() << "Wine cannot make symbolic links (" << link_error.message() << ")";
    ASSERT_FALSE(link_error) << link_error.message();
    EXPECT_EQ(folder_size(dir / "v"), 8);
}

}  // namespace
}  // namespace tavrel
