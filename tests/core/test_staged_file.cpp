// Files written under a hidden name and moved into place only when complete.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/platform/staged_file.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using platform::StagedBatch;
using platform::StagedFile;
using test::names_in;
using test::read_file;
using test::TempDir;
using test::write_file;

// Checks files that are written under a temporary name and take their final name on commit, singly
// and in batches. The helper here returns a file whose content is written but not committed; the
// caller owns it, and usually hands it to a batch or commits it. Destroying it without a commit
// removes the temporary file unless keep() was called. A batch moves its files on commit(), or in
// the background, where a failure is raised by the next commit call. The tests judge the outcome
// by the names and contents left in a temporary folder.
std::unique_ptr<StagedFile> staged(const fs::path& path, const std::string& content) {
    auto file = std::make_unique<StagedFile>(path, true);
    file->write(content.data(), content.size());
    return file;
}

TEST(StagedFile, IsHiddenUntilCommittedThenTakesItsName) {
    TempDir dir;
    auto file = staged(dir / "A001.MOV", "footage");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".A001.MOV.tavrel-part"});
    file->commit();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"A001.MOV"});
    EXPECT_EQ(read_file(dir / "A001.MOV"), "footage");
}

TEST(StagedFile, AbandonedFileLeavesNothingBehind) {
    TempDir dir;
    // The returned pointer is not stored, so the file is destroyed at the end of this statement
    // without having been committed.
    staged(dir / "A001.MOV", "half of the footage");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(StagedFile, NeverReplacesAFileThatAppearedMeanwhile) {
    TempDir dir;
    auto file = staged(dir / "A001.MOV", "footage");
    // The other file appears after staging and before the commit, so a check made only when the
    // staged file was created would miss it.
    write_file(dir / "A001.MOV", "someone else's file");
    try {
        file->commit();
        FAIL() << "commit replaced a file";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    // The staged file object still exists here, so it is the failed commit itself, not the
    // destructor, that has removed the hidden file.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"A001.MOV"});
    EXPECT_EQ(read_file(dir / "A001.MOV"), "someone else's file");
}

TEST(StagedFile, LeftoverOfAnEarlierRunIsEmptiedAndALinkIsNotFollowed) {
    TempDir dir;
    write_file(dir / ".A.MOV.tavrel-part", "a power cut left this");
    // The new content is shorter than the leftover. Had the old file not been emptied, "new" would
    // be followed by the rest of the old text.
    staged(dir / "A.MOV", "new")->commit();
    EXPECT_EQ(read_file(dir / "A.MOV"), "new");

    write_file(dir / "elsewhere.txt", "keep me");
    std::error_code link_error;
    // The overload with an error code does not throw, which lets the test skip where Wine cannot
    // make links and still fail elsewhere.
    fs::create_symlink(dir / "elsewhere.txt", dir / ".B.MOV.tavrel-part", link_error);
    if (link_error && test::running_under_wine())
        GTEST_SKIP() << "Wine cannot make symbolic links (" << link_error.message() << ")";
    ASSERT_FALSE(link_error) << link_error.message();
    // Opening through the link would empty elsewhere.txt, so the constructor has to fail before
    // anything is written.
    EXPECT_THROW(StagedFile(dir / "B.MOV", true), fs::filesystem_error);
    EXPECT_EQ(read_file(dir / "elsewhere.txt"), "keep me");
}

TEST(StagedFile, TooLongANameGetsAShortHiddenTemporaryName) {
    // The name has 254 characters. With a leading dot and ".tavrel-part" it would have 267, above
    // the usual limit of 255 for one name. Only the path is computed, so /footage need not exist.
    const fs::path final_path = fs::path("/footage") / (std::string(250, 'x') + ".MOV");
    const fs::path temp = StagedFile::temp_path_for(final_path);
    // The temporary file stays in the target's folder, so taking the final name is a rename within
    // one file system and not a copy.
    EXPECT_EQ(temp.parent_path(), final_path.parent_path());
    EXPECT_EQ(temp.filename().string().front(), '.');
    EXPECT_LE(temp.filename().string().size(), 255u);
}

TEST(StagedBatch, MovesEveryFileAndRaisesTheFirstFailureAfterwards) {
    TempDir dir;
    StagedBatch batch(true);
    batch.add(staged(dir / "A.JPG", "a"));
    batch.add(staged(dir / "B.JPG", "bb"));
    batch.add(staged(dir / "C.JPG", "ccc"));
    EXPECT_TRUE(batch.holds(dir / "B.JPG"));
    EXPECT_FALSE(batch.holds(dir / "D.JPG"));
    EXPECT_EQ(batch.size(), 3u);
    // The sizes add up to 1 + 2 + 3 = 6 bytes.
    EXPECT_EQ(batch.bytes(), 6u);
    write_file(dir / "B.JPG", "appeared");

    EXPECT_THROW(batch.commit(), fs::filesystem_error);
    // C.JPG follows the failing B.JPG and is still moved, so the error is held back until the
    // whole batch has been tried. No hidden name is left for B.JPG either.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"A.JPG", "B.JPG", "C.JPG"}));
    EXPECT_EQ(read_file(dir / "B.JPG"), "appeared");
    EXPECT_EQ(read_file(dir / "C.JPG"), "ccc");
    // A failed commit empties the batch as well, so a second commit would not try the same files
    // again.
    EXPECT_EQ(batch.size(), 0u);
    EXPECT_FALSE(batch.holds(dir / "A.JPG"));
}

TEST(StagedBatch, BackgroundCommitHoldsItsNamesAndRaisesItsFailureAtTheNextStep) {
    TempDir dir;
    StagedBatch batch(true);
    batch.add(staged(dir / "A.JPG", "a"));
    batch.add(staged(dir / "B.JPG", "bb"));
    write_file(dir / "B.JPG", "appeared");
    batch.commit_in_background();
    // The files have left the waiting list at once, so size() and bytes() count only what is added
    // from now on, while holds() also looks at the batch in flight.
    EXPECT_EQ(batch.size(), 0u);
    EXPECT_EQ(batch.bytes(), 0u);
    // Until the batch in flight has finished, its names count as taken.
    EXPECT_TRUE(batch.holds(dir / "A.JPG"));
    batch.add(staged(dir / "C.JPG", "ccc"));

    // The second call first waits for the earlier batch and raises its failure over B.JPG. It
    // stops there, so C.JPG is not started and goes out with the commit() below.
    EXPECT_THROW(batch.commit_in_background(), fs::filesystem_error);
    EXPECT_FALSE(batch.holds(dir / "A.JPG"));
    EXPECT_TRUE(batch.holds(dir / "C.JPG")) << "the waiting file stays after the failure";
    batch.commit();
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"A.JPG", "B.JPG", "C.JPG"}));
    EXPECT_EQ(read_file(dir / "A.JPG"), "a");
    EXPECT_EQ(read_file(dir / "B.JPG"), "appeared");
    EXPECT_EQ(read_file(dir / "C.JPG"), "ccc");
}

TEST(StagedBatch, ABatchInFlightIsFinishedBeforeTheBatchGoes) {
    TempDir dir;
    {
        StagedBatch batch(true);
        batch.add(staged(dir / "A.JPG", "a"));
        batch.commit_in_background();
        // This file is added after the background commit and is never committed itself. Destroying
        // the batch waits for A.JPG but removes B.JPG.
        batch.add(staged(dir / "B.JPG", "b"));
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"A.JPG"});
}

TEST(StagedBatch, FilesNeverCommittedAreRemoved) {
    TempDir dir;
    {
        StagedBatch batch(false);
        batch.add(staged(dir / "A.JPG", "a"));
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The check sees each file on disk, under its temporary name, and a file
// whose check fails never takes its name while the others do; in the
// background as in the foreground.
TEST(StagedBatchCheck, FailedCheckKeepsThatFileFromItsNameAndRemovesIt) {
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "in the background" : "in the foreground");
        TempDir dir;
        std::vector<std::string> seen;
        // The check refuses a file by throwing. It records the content before it decides, so the
        // list shows which files were examined, including the refused one.
        StagedBatch batch(true, [&seen](const StagedFile& file) {
            seen.push_back(read_file(file.temp_path()));
            if (file.final_path().filename() == "B002.MOV")
                throw std::runtime_error("B002 differs");
        });
        batch.add(staged(dir / "A001.MOV", "first clip"));
        batch.add(staged(dir / "B002.MOV", "second clip"));
        batch.add(staged(dir / "C003.MOV", "third clip"));
        // After a background commit the commit() below has no files of its own; it waits for those
        // in flight and raises their failure. Both modes can therefore share the same checks.
        if (background) batch.commit_in_background();
        try {
            batch.commit();
            FAIL() << "a failed check went unnoticed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "B002 differs");
        }
        // C003.MOV is checked although B002.MOV failed before it, and the order is that of adding.
        // The list is read only after commit() has ended, when no check can still be writing to
        // it.
        EXPECT_EQ(seen, (std::vector<std::string>{"first clip", "second clip", "third clip"}));
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"A001.MOV", "C003.MOV"}));
    }
}

// An interrupted copy's staged file is kept when asked, taken up at its
// length, and its companion record goes with it: when the file takes its
// name, and when it is thrown away.
TEST(StagedFile, AKeptFileIsTakenUpWhereItStoppedAndItsCompanionGoesWithIt) {
    TempDir dir;
    const fs::path target = dir / "A001.MOV";
    const fs::path record = dir / ".A001.MOV.tavrel-resume";
    {
        StagedFile file(target, true);
        file.write("first ", 6);
        file.flush();
        // Without keep() the destructor would remove the six bytes just written. The flush before
        // it makes sure they are in the file and not only in a buffer.
        file.keep();
    }
    EXPECT_EQ(read_file(StagedFile::temp_path_for(target)), "first ");
    {
        StagedFile file(target, true, 6);
        // The count starts at the six bytes already there, not at zero. The four bytes of "half"
        // go behind them, which gives "first half".
        EXPECT_EQ(file.size_written(), 6u);
        write_file(record, "record");
        file.set_companion(record);
        file.write("half", 4);
        file.commit();
    }
    EXPECT_EQ(read_file(target), "first half");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"A001.MOV"});

    const fs::path other = dir / "B002.MOV";
    const fs::path other_record = dir / ".B002.MOV.tavrel-resume";
    {
        StagedFile file(other, false);
        write_file(other_record, "record");
        file.set_companion(other_record);
        // This file is dropped without commit() or keep(), so both the hidden file and its record
        // must go. Only the finished A001.MOV remains.
        file.write("abc", 3);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"A001.MOV"});
}

// Only a staged file of exactly the length resumed is taken up.
TEST(StagedFile, AResumeAtAnotherLengthThanTheFileHoldsFails) {
    TempDir dir;
    const fs::path target = dir / "A001.MOV";
    write_file(StagedFile::temp_path_for(target), "12345");
    // The file holds 5 bytes. Resuming at 4 would overlap its last byte and resuming at 6 would
    // leave a gap, so both are refused.
    for (const std::uint64_t at : {4u, 6u}) {
        SCOPED_TRACE(at);
        EXPECT_THROW(StagedFile(target, false, at), fs::filesystem_error);
    }
    // The refused attempts must leave the file as it was, neither cut, extended nor removed, so
    // that a resume at the right length stays possible.
    EXPECT_EQ(read_file(StagedFile::temp_path_for(target)), "12345");
}

}  // namespace
}  // namespace tavrel
