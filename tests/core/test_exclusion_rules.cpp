/*
 * Checks which card entries are left out of a sync, in the three forms the rules take: a test on
 * names and paths, arguments for rsync and a prune expression for find. The rsync and find texts
 * are written out in full here, so a change to the rules has to be made in them too. The last test
 * walks the rule table itself and so covers new rules unaided.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sync_engine/exclusion_rules.hpp"

namespace tavrel {
namespace {

TEST(RelativeVolumeParts, SplitsBelowTheVolumeRoot) {
    // Empty parts stand for a path outside the volume and for the volume root alike. CARD2 begins
    // with the text CARD, so the match must end at a slash.
    const struct {
        std::string path;
        std::vector<std::string> parts;
    } cases[] = {
        {"/Volumes/CARD/DCIM/100/A.MOV", {"DCIM", "100", "A.MOV"}},
        {"/Volumes/CARD//DCIM///A.MOV", {"DCIM", "A.MOV"}},
        // A backslash belongs to the name it is in.
        {"/Volumes/CARD/DCIM/A\\B.MOV", {"DCIM", "A\\B.MOV"}},
        {"\\Volumes\\CARD\\DCIM\\A.MOV", {}},
        {"/Volumes/CARD2/A.MOV", {}},
        {"/Volumes/CARD", {}},
        {"/Volumes/CARD/", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relative_volume_parts(c.path, "CARD"), c.parts) << c.path;
    }
}

TEST(ShouldExcludeSyncPath, DropsSystemAndHiddenEntriesAtAnyDepth) {
    // One excluded folder anywhere in the path excludes what lies below it. Letter case counts, as
    // the two spellings of Thumbs.db show, and a path outside the volume is not excluded.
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
        EXPECT_EQ(should_exclude_sync_path(c.path, "CARD"), c.excluded) << c.path;
    }
    EXPECT_TRUE(is_excluded_entry_name(""));
}

TEST(ExclusionRules, RsyncIsGivenTheSameNineteenPatternsInOrder) {
    const std::vector<std::string> patterns = {".Spotlight-V100",
                                               ".fseventsd",
                                               ".Trashes",
                                               ".TemporaryItems",
                                               ".DocumentRevisions-V100",
                                               "$RECYCLE.BIN",
                                               "System Volume Information",
                                               "._*",
                                               ".DS_Store",
                                               "Thumbs.db",
                                               "desktop.ini",
                                               "*/.Spotlight-V100",
                                               "*/.fseventsd",
                                               "*/.Trashes",
                                               "*/.TemporaryItems",
                                               "*/.DocumentRevisions-V100",
                                               "*/$RECYCLE.BIN",
                                               "*/System Volume Information",
                                               "*/._*"};
    // Each pattern becomes two separate arguments, 38 in all.
    std::vector<std::string> expected;
    for (const auto& pattern : patterns) {
        expected.push_back("--exclude");
        expected.push_back(pattern);
    }
    EXPECT_EQ(rsync_exclude_args(), expected);
}

TEST(ExclusionRules, FindPrunesEachExcludedFolder) {
    // Only the seven folder names appear. The single quotes keep a shell from expanding $RECYCLE
    // or splitting names at their spaces.
    EXPECT_EQ(find_prune_expression(),
              R"(\( -name '.Spotlight-V100' -o -name '.fseventsd' -o -name '.Trashes' -o -name )"
              R"('.TemporaryItems' -o -name '.DocumentRevisions-V100' -o -name '$RECYCLE.BIN' -o )"
              R"(-name 'System Volume Information' \) -prune)");
}

TEST(ExclusionRules, EveryRuleNameIsLeftOutOfTheScan) {
    for (const auto& rule : SYNC_EXCLUSION_RULES) {
        std::string name(rule.name);
        // A prefix rule is tried with a longer name, so that an exact comparison would not pass.
        if (rule.kind == ExclusionKind::NamePrefix) name += "x";
        EXPECT_TRUE(is_excluded_entry_name(name)) << name;
        EXPECT_TRUE(should_exclude_sync_path("/Volumes/CARD/DCIM/" + name + "/A.MOV", "CARD"))
            << name;
    }
}

}  // namespace
}  // namespace tavrel
