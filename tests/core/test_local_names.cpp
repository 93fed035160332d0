/*
 * Checks how the name of a file on a card becomes a name the local disk can hold. The stateless
 * functions judge a name against a platform's rules, pick out doubtful names, build a tagged
 * replacement and fold names that a destination takes for equal. LocalNamer combines these for a
 * whole path: it turns a card file's parts into a target, asks a probe where the rules leave a
 * doubt, and remembers the answers and the names it handed out. Its results therefore depend on
 * the order of the calls.
 */
#include "core/local_names.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/errors.hpp"
#include "core/platform/platform.hpp"
#include "core/text_utils.hpp"

using namespace tavrel;
namespace fs = std::filesystem;
using platform::NameProbe;
using platform::Platform;

namespace {

// Both rule sets are built by platform name, so the Windows decisions are tested on a Linux host
// too, and the other way round.
const LocalNameRules WINDOWS = local_name_rules(Platform::Windows);
const LocalNameRules LINUX = local_name_rules(Platform::Linux);

TEST(NameTrouble, WindowsRulesRefuseWhatWindowsRefuses) {
    struct Case {
        std::string name;
        NameTrouble windows;
        NameTrouble linux;
    };
    // A lone lead byte \xC3 is not valid UTF-8 and counts as a refused character. A device name
    // counts with an extension, with a space before it and with a superscript digit, while CONSOLE
    // and COM10 only begin like one. The Linux rules object to length alone; what a mounted disk
    // refuses is left to the probe.
    const Case cases[] = {
        {"A001C003_230101_R1AB.MXF", NameTrouble::None, NameTrouble::None},
        {"Clip?01.MOV", NameTrouble::Character, NameTrouble::None},
        {"Take:2.MOV", NameTrouble::Character, NameTrouble::None},
        {"a*b", NameTrouble::Character, NameTrouble::None},
        {"say \"cut\"", NameTrouble::Character, NameTrouble::None},
        {"a<b>c", NameTrouble::Character, NameTrouble::None},
        {"a|b", NameTrouble::Character, NameTrouble::None},
        {"back\\slash", NameTrouble::Character, NameTrouble::None},
        {"bell\x07.wav", NameTrouble::Character, NameTrouble::None},
        {"broken\xC3.MOV", NameTrouble::Character, NameTrouble::None},
        {"take.", NameTrouble::TrailingDotOrSpace, NameTrouble::None},
        {"take ", NameTrouble::TrailingDotOrSpace, NameTrouble::None},
        {"CON", NameTrouble::DeviceName, NameTrouble::None},
        {"con.txt", NameTrouble::DeviceName, NameTrouble::None},
        {"COM1 .log", NameTrouble::DeviceName, NameTrouble::None},
        {"LPT\xC2\xB9.txt", NameTrouble::DeviceName, NameTrouble::None},
        {"CONSOLE.txt", NameTrouble::None, NameTrouble::None},
        {"COM10", NameTrouble::None, NameTrouble::None},
        {std::string(255, 'x'), NameTrouble::None, NameTrouble::None},
        {std::string(256, 'x'), NameTrouble::TooLong, NameTrouble::TooLong},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_trouble(c.name, WINDOWS), c.windows) << c.name;
        EXPECT_EQ(name_trouble(c.name, LINUX), c.linux) << c.name;
    }
    // 200 two-byte characters: 400 bytes but 200 UTF-16 units.
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
    // Both limits are 255, but the Windows rules count UTF-16 units and the Linux rules count
    // bytes.
    EXPECT_EQ(name_trouble(accents, WINDOWS), NameTrouble::None);
    EXPECT_EQ(name_trouble(accents, LINUX), NameTrouble::TooLong);
}

// The filter takes no rules, as it covers file systems of different kinds. LocalNamer probes only
// names that it flags, so a wrong "false" would let a refused name through unasked.
TEST(MayBeRefused, OnlyNamesSomeFileSystemRefuses) {
    EXPECT_FALSE(may_be_refused("A001.MOV"));
    EXPECT_FALSE(may_be_refused("Caf\xC3\xA9 take 2.MOV"));
    EXPECT_TRUE(may_be_refused("Clip?01.MOV"));
    EXPECT_TRUE(may_be_refused("PRN.mov"));
    EXPECT_TRUE(may_be_refused("take."));
    EXPECT_TRUE(may_be_refused(std::string(256, 'x')));
}

TEST(SafeLocalName, ReplacesRefusedCharactersAndTagsTheOriginalName) {
    struct Case {
        std::string name;
        std::string safe;
    };
    // The digits are the name's FNV-1a hash: they must never change, or
    // copies stored earlier would no longer be found and be copied again.
    const Case cases[] = {
        {"Clip?01.MOV", "Clip_01~d5f3156b.MOV"}, {"Take:2.MOV", "Take_2~4531c7ae.MOV"},
        {"CON.txt", "CON~e767390d.txt"},         {"take.", "take.~872c6ce8"},
        {"a.MOV ", "a~c163c84c.MOV_"},           {"100?CANON", "100_CANON~5aa8c4b4"},
    };
    for (const auto& c : cases) {
        // Both rule sets must give the same safe name, so that a copy stored on one platform is
        // found on the other. The tag goes before the extension, or at the end without one. It
        // alone frees CON.txt, which has no refused character, and the dot of "take." may stay
        // because the tag follows it.
        EXPECT_EQ(safe_local_name(c.name, 255, WINDOWS), c.safe) << c.name;
        EXPECT_EQ(safe_local_name(c.name, 255, LINUX), c.safe) << c.name;
        EXPECT_EQ(name_trouble(c.safe, WINDOWS), NameTrouble::None) << c.safe;
    }
}

TEST(SafeLocalName, NamesThatCleanAlikeStayApart) {
    const std::string names[] = {"a?b.MOV", "a*b.MOV", "a:b.MOV", "a|b.MOV", "a_b.MOV"};
    std::set<std::string> safe;
    // Four of the names clean to a_b.MOV and the fifth already is that. The tag is hashed from the
    // name before cleaning; hashed afterwards, all five would become one.
    for (const auto& name : names) safe.insert(safe_local_name(name, 255, WINDOWS));
    EXPECT_EQ(safe.size(), std::size(names));
}

TEST(SafeLocalName, ShortensToTheRoomGivenKeepingExtensionAndWholeCharacters) {
    const std::string long_name = std::string(300, 'x') + ".MOV";
    const std::string safe = safe_local_name(long_name, 255, LINUX);
    // The tag (~ and eight digits) and .MOV take 13 bytes, leaving 242 for the stem.
    EXPECT_EQ(safe, std::string(255 - 13, 'x') + "~4366a0a5.MOV");

    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
    const std::string cut = safe_local_name(accents + ".MOV", 100, LINUX);
    // The stem has 87 bytes left and each accent needs two, so at most 43 fit and the name ends at
    // 99 bytes instead of splitting a character.
    EXPECT_LE(cut.size(), 100u);
    EXPECT_TRUE(is_valid_utf8(cut));
    EXPECT_TRUE(cut.ends_with(".MOV"));
    // Counted in UTF-16 units, twice as many accents fit.
    EXPECT_EQ(name_length(safe_local_name(accents + ".MOV", 100, WINDOWS), WINDOWS), 100u);

    // Room runs out in steps: at 13 the stem is gone, at 12 the extension is given up and three
    // stem characters return, at 9 only the tag remains. At 8 not even the tag fits, and the empty
    // result means that no name is possible.
    EXPECT_EQ(safe_local_name("Clip?01.MOV", 13, LINUX), "~d5f3156b.MOV");
    EXPECT_EQ(safe_local_name("Clip?01.MOV", 12, LINUX), "Cli~d5f3156b");
    EXPECT_EQ(safe_local_name("Clip?01.MOV", 9, LINUX), "~d5f3156b");
    EXPECT_EQ(safe_local_name("Clip?01.MOV", 8, LINUX), "");
}

// The file system answers through a probe we control, counting the questions.
struct FakeFileSystem {
    std::set<std::string> refused;
    std::vector<std::string> asked;

    LocalNamer::Probe probe() {
        // The lambda keeps a pointer to this object, so the fake must outlive the namer and must
        // not be moved. The name arrives as a view, so a copy is recorded.
        return [this](const fs::path&, std::string_view name) {
            asked.emplace_back(name);
            return refused.contains(std::string(name)) ? NameProbe::Refused : NameProbe::Accepted;
        };
    }
};

TEST(LocalNamer, StoresRefusedPartsUnderTheirSafeNamesAndAsksOncePerName) {
    FakeFileSystem disk{{"Clip?01.MOV", "Take:2.MOV", "100?CANON"}, {}};
    LocalNamer namer("/shuttle/CARD", LINUX, disk.probe());
    struct Case {
        std::vector<std::string> parts;
        std::string local;
        // True if any part was renamed, a folder too: IMG_0001.JPG keeps its own name but lies
        // under a renamed 100?CANON.
        bool renamed;
    };
    const Case cases[] = {
        {{"DCIM", "A001.MOV"}, "/shuttle/CARD/DCIM/A001.MOV", false},
        {{"Clip?01.MOV"}, "/shuttle/CARD/Clip_01~d5f3156b.MOV", true},
        {{"Take:2.MOV"}, "/shuttle/CARD/Take_2~4531c7ae.MOV", true},
        {{"DCIM", "100?CANON", "IMG_0001.JPG"},
         "/shuttle/CARD/DCIM/100_CANON~5aa8c4b4/IMG_0001.JPG",
         true},
        {{"DCIM", "100?CANON", "IMG_0002.JPG"},
         "/shuttle/CARD/DCIM/100_CANON~5aa8c4b4/IMG_0002.JPG",
         true},
        // Accepted when asked: the card's name stays.
        {{"notes", "what?.txt"}, "/shuttle/CARD/notes/what?.txt", false},
        {{"Clip?01.MOV"}, "/shuttle/CARD/Clip_01~d5f3156b.MOV", true},
    };
    for (const auto& c : cases) {
        const auto target = namer.target_for(c.parts);
        EXPECT_EQ(target.path, fs::path(c.local));
        EXPECT_EQ(target.renamed, c.renamed) << c.local;
    }
    // Seven targets need four questions, since one namer serves all cases and remembers its
    // answers. Plain names such as DCIM are not asked about.
    EXPECT_EQ(disk.asked,
              (std::vector<std::string>{"Clip?01.MOV", "Take:2.MOV", "100?CANON", "what?.txt"}));
}

TEST(LocalNamer, WindowsRulesDecideWithoutAsking) {
    // This disk would accept any name, so the renaming below comes from the rules alone.
    FakeFileSystem disk;
    LocalNamer namer("C:/Footage/CARD", WINDOWS, disk.probe());
    EXPECT_EQ(namer.target_for({"Take:2.MOV"}).path,
              fs::path("C:/Footage/CARD") / "Take_2~4531c7ae.MOV");
    EXPECT_EQ(namer.target_for({"CON.txt"}).path, fs::path("C:/Footage/CARD") / "CON~e767390d.txt");
    EXPECT_FALSE(namer.target_for({"A001.MOV"}).renamed);
    EXPECT_TRUE(disk.asked.empty());
}

TEST(LocalNamer, AFileNameIsShortenedToFitThePathLimit) {
    LocalNameRules rules = LINUX;
    rules.max_path_length = 40;
    FakeFileSystem disk;
    LocalNamer namer("/shuttle/CARD", rules, disk.probe());  // 13 characters
    const auto fits = namer.target_for({"DCIM", "A001.MOV"});
    EXPECT_FALSE(fits.renamed);

    // "/shuttle/CARD/DCIM/" takes 19 of the 40 characters, leaving 21. This name has 25 and is cut
    // to 8 stem characters, 9 for the tag and 4 for .MOV, which uses the limit exactly.
    const auto shortened = namer.target_for({"DCIM", "A_very_long_clip_name.MOV"});
    EXPECT_TRUE(shortened.renamed);
    EXPECT_EQ(shortened.path.string().size(), 40u);
    EXPECT_EQ(shortened.path.parent_path(), fs::path("/shuttle/CARD/DCIM"));
    EXPECT_TRUE(shortened.path.string().ends_with(".MOV"));
}

TEST(LocalNamer, APathThatCannotFitFailsNamingTheCardFile) {
    LocalNameRules rules = LINUX;
    // The folders alone, /shuttle/CARD/PRIVATE/M4ROOT/CLIP, have 33 characters, so no shortening
    // of the file name can bring the path down to 30.
    rules.max_path_length = 30;
    FakeFileSystem disk;
    LocalNamer namer("/shuttle/CARD", rules, disk.probe());
    try {
        namer.target_for({"PRIVATE", "M4ROOT", "CLIP", "C0001.MP4"});
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot store PRIVATE/M4ROOT/CLIP/C0001.MP4 in /shuttle/CARD: the local path "
                  "would be longer than the file system allows. Choose a shorter Local Sync "
                  "Folder.");
    }
}

TEST(FoldedName, FoldsWhatTheDestinationIgnores) {
    // The first flag ignores letter case, the second the difference between composed and
    // decomposed characters.
    const platform::NameFolding none{false, false};
    const platform::NameFolding letter_case{true, false};
    const platform::NameFolding both{true, true};
    const std::string nfc = "Caf\xC3\xA9.MOV";   // é as one character
    const std::string nfd = "Cafe\xCC\x81.MOV";  // e and a combining accent
    const struct {
        std::string a;
        std::string b;
        platform::NameFolding folding;
        bool same;
    } cases[] = {
        {"A.MOV", "a.mov", none, false},
        {"A.MOV", "a.mov", letter_case, true},
        {"A.MOV", "a.mov", both, true},
        {nfc, nfd, letter_case, false},
        {nfc, nfd, both, true},
        {"CAF\xC3\x89.MOV", nfd, both, true},
        // Beyond ASCII: Greek and German letters fold as the destinations do.
        {"\xCE\xA3\xCE\x91.MOV", "\xCF\x83\xCE\xB1.mov", letter_case, true},
        {"A\\B.MOV", "A/B.MOV", both, false},
        {"A.MOV", "A.MOV ", both, false},
    };
    for (const auto& c : cases) {
        // Only the equality of two folded names is tested, not their form. Folding must not go too
        // far either: a different separator or a trailing space still keeps names apart.
        EXPECT_EQ(folded_name(c.a, c.folding) == folded_name(c.b, c.folding), c.same)
            << c.a << " / " << c.b;
    }
}

TEST(LocalNamer, NamesTheDestinationTakesForOneGetApartOnlyWhereItFolds) {
    const std::string nfc = "Caf\xC3\xA9.MOV";
    const std::string nfd = "Cafe\xCC\x81.MOV";
    const struct {
        platform::NameFolding folding;
        std::string first;
        std::string second;
        bool second_renamed;
    } cases[] = {
        {{true, true}, "A.MOV", "a.mov", true},    {{true, false}, "A.MOV", "a.mov", true},
        {{false, false}, "A.MOV", "a.mov", false}, {{true, true}, nfc, nfd, true},
        {{true, false}, nfc, nfd, false},          {{true, true}, "A.MOV", "B.MOV", false},
    };
    for (const auto& c : cases) {
        FakeFileSystem disk;
        LocalNamer namer("/shuttle/CARD", LINUX, disk.probe(), c.folding);
        const auto first = namer.target_for({"DCIM", c.first});
        EXPECT_EQ(first.path, fs::path("/shuttle/CARD/DCIM") / platform::path_from_utf8(c.first));
        EXPECT_FALSE(first.renamed);
        // The name asked for first keeps the card's spelling; the later one takes its safe name,
        // though it has no trouble of its own. On a folding disk both would otherwise be the same
        // file.
        const auto second = namer.target_for({"DCIM", c.second});
        const std::string expected =
            c.second_renamed ? safe_local_name(c.second, 255, LINUX) : c.second;
        EXPECT_EQ(second.path, fs::path("/shuttle/CARD/DCIM") / platform::path_from_utf8(expected))
            << c.second;
        EXPECT_EQ(second.renamed, c.second_renamed) << c.second;
        EXPECT_NE(folded_name(platform::path_to_utf8(second.path.filename()), c.folding),
                  folded_name(platform::path_to_utf8(first.path.filename()), c.folding));
        // Each card file keeps the name it was given, asked again.
        EXPECT_EQ(namer.target_for({"DCIM", c.first}).path, first.path);
        EXPECT_EQ(namer.target_for({"DCIM", c.second}).path, second.path);
    }
}

TEST(LocalNamer, HandedOutNamesAreTakenUnderTheFolding) {
    FakeFileSystem disk;
    LocalNamer namer("/shuttle/CARD", LINUX, disk.probe(), {true, false});
    // A claim ties a local path to the card file that owns it. A path is taken when it folds to a
    // claimed one and another card file asks: a_1.mov is taken for DCIM/A_1.MOV, while A_1.MOV
    // stays open to its owner, DCIM/A.MOV.
    namer.claim("/shuttle/CARD/DCIM/A_1.MOV", "DCIM/A.MOV");
    EXPECT_TRUE(namer.taken_by_other("/shuttle/CARD/DCIM/a_1.mov", "DCIM/A_1.MOV"));
    EXPECT_FALSE(namer.taken_by_other("/shuttle/CARD/DCIM/A_1.MOV", "DCIM/A.MOV"));
    EXPECT_FALSE(namer.taken_by_other("/shuttle/CARD/DCIM/A_2.MOV", "DCIM/A_1.MOV"));
    // The card's own A_1.MOV goes to a place of its own.
    const auto own = namer.target_for({"DCIM", "A_1.MOV"});
    // The name is valid and the disk would accept it, so only the claim forces this rename.
    EXPECT_TRUE(own.renamed);
    EXPECT_EQ(own.path.parent_path(), fs::path("/shuttle/CARD/DCIM"));
    EXPECT_TRUE(own.path.filename().string().starts_with("A_1~")) << own.path;
}

TEST(StoredAsLine, NamesBothNames) {
    EXPECT_EQ(stored_as_line("DCIM/Clip?01.MOV", "DCIM/Clip_01~d5f3156b.MOV"),
              "Stored DCIM/Clip?01.MOV as DCIM/Clip_01~d5f3156b.MOV: the local file system "
              "cannot hold the card's name.");
}

}  // namespace
