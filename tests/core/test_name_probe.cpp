/*
 * Asks real file systems which names they take and which differing names they treat as one. The
 * first tests use an ordinary temporary folder, and the later ones an exFAT drive shared by the
 * suite and skipped where none can be had. probe_name answers for one name, probe_folding for a
 * whole folder, and is_name_refusal decides from an error and a path whether the name was at
 * fault. Several tests end by checking that the folder is still empty, because probing must not
 * leave files among the user's own.
 */
#include "core/platform/name_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "support/exfat_drive.hpp"
#include "support/test_env.hpp"

using namespace tavrel;
namespace fs = std::filesystem;
using platform::NameProbe;

namespace {

TEST(ProbeName, AskingLeavesNothingBehind) {
    test::TempDir folder;
    EXPECT_EQ(platform::probe_name(folder.path(), "A001.MOV"), NameProbe::Accepted);
    // 300 characters exceed the 255 that common Linux file systems and exFAT allow in one name.
    EXPECT_EQ(platform::probe_name(folder.path(), std::string(300, 'x')), NameProbe::Refused);
    EXPECT_TRUE(fs::is_empty(folder.path()));
    // A name in use is a name the file system holds; it is left alone.
    test::write_file(folder / ".taken", "mine");
    // The file on disk carries a leading dot and the question does not, so a probe that works
    // through a dotted trial file must neither overwrite nor delete one that was there before.
    EXPECT_EQ(platform::probe_name(folder.path(), "taken"), NameProbe::Accepted);
    EXPECT_EQ(test::read_file(folder / ".taken"), "mine");
}

TEST(ProbeFolding, ALinuxFolderTellsCaseAndNormalisationApart) {
    test::TempDir folder;
    const platform::NameFolding folding = platform::probe_folding(folder.path());
    EXPECT_FALSE(folding.letter_case);
    EXPECT_FALSE(folding.normalisation);
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(ProbeFolding, AFolderThatCannotBeAskedIsTakenToFoldBoth) {
    test::TempDir folder;
    test::write_file(folder / "file", "not a folder");
    // One path does not exist and the other is a plain file, so no trial file can be made under
    // either. The answer must then be the cautious one: names differing in case or normalisation
    // count as the same.
    for (const fs::path& where : {folder / "missing", folder / "file"}) {
        const platform::NameFolding folding = platform::probe_folding(where);
        EXPECT_TRUE(folding.letter_case) << where;
        EXPECT_TRUE(folding.normalisation) << where;
    }
}

TEST(IsNameRefusal, OnlyErrorsAboutTheNameItself) {
    test::TempDir folder;
    const auto code = [](std::errc e) { return std::make_error_code(e); };
    const fs::path here = folder / "x";
    EXPECT_TRUE(platform::is_name_refusal(code(std::errc::invalid_argument), here));
    EXPECT_TRUE(platform::is_name_refusal(code(std::errc::illegal_byte_sequence), here));
    EXPECT_TRUE(platform::is_name_refusal(code(std::errc::filename_too_long), here));
    // The same error code is judged by the folder: here the parent exists, so "no such file" can
    // only concern the name, while below "gone" is missing and explains the error by itself.
    EXPECT_TRUE(platform::is_name_refusal(code(std::errc::no_such_file_or_directory), here));
    // Missing folder, no rights, full disk: not the name's fault.
    EXPECT_FALSE(platform::is_name_refusal(code(std::errc::no_such_file_or_directory),
                                           folder / "gone" / "x"));
    EXPECT_FALSE(platform::is_name_refusal(code(std::errc::permission_denied), here));
    EXPECT_FALSE(platform::is_name_refusal(code(std::errc::no_space_on_device), here));
}

// One exFAT shuttle drive for the suite.
class ExfatNames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning early leaves drive null. SetUp then asks for the reason again and skips each
        // test before its body can use the pointer.
        if (test::ExfatDrive::unavailable_reason()) return;
        drive = std::make_unique<test::ExfatDrive>();
    }
    static void TearDownTestSuite() { drive.reset(); }
    void SetUp() override {
        if (const auto why = test::ExfatDrive::unavailable_reason()) GTEST_SKIP() << *why;
        ASSERT_TRUE(drive);
    }
    static inline std::unique_ptr<test::ExfatDrive> drive;
};

TEST_F(ExfatNames, RefusesWindowsCharactersWithNoSuchFile) {
    // exfat-fuse answers a refused character as if the folder were missing.
    const fs::path path = drive->root() / "Clip?01.MOV";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    // errno is copied at once, because the close below or a later library call may overwrite it.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    ASSERT_LT(fd, 0);
    EXPECT_EQ(error, ENOENT);
    EXPECT_TRUE(platform::is_name_refusal(std::error_code(error, std::generic_category()), path));
}

TEST_F(ExfatNames, ProbeTellsRefusedNamesFromAcceptedOnes) {
    struct Case {
        std::string name;
        NameProbe answer;
    };
    std::string accents;  // 254 UTF-16 units: within exFAT's limit, not ext4's
    // Each pass adds one two-byte UTF-8 character, so the name ends up 127 characters and 254
    // bytes long.
    for (int i = 0; i < 127; ++i) accents += "\xC3\xA9";
    const Case cases[] = {
        {"Clip?01.MOV", NameProbe::Refused}, {"Take:2.MOV", NameProbe::Refused},
        {"a*b", NameProbe::Refused},         {"a\"b", NameProbe::Refused},
        {"a<b>", NameProbe::Refused},        {"a|b", NameProbe::Refused},
        {"a\\b", NameProbe::Refused},        {"bell\x07", NameProbe::Refused},
        {"A001.MOV", NameProbe::Accepted},   {"CON.txt", NameProbe::Accepted},
        {accents, NameProbe::Accepted},      {std::string(300, 'x'), NameProbe::Refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::probe_name(drive->root(), c.name), c.answer) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(drive->root()));
}

// exFAT compares names without regard to case but stores composed and decomposed accents as
// different names, so the two answers must differ.
TEST_F(ExfatNames, FoldsLetterCaseButNotNormalisation) {
    const platform::NameFolding folding = platform::probe_folding(drive->root());
    EXPECT_TRUE(folding.letter_case);
    EXPECT_FALSE(folding.normalisation);
    EXPECT_TRUE(fs::is_empty(drive->root()));
}

}  // namespace
