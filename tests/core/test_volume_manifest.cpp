// The manifest of one card copy: what it records for files it wrote and for
// files it found in place, against the folder's earlier generations.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/checksum/xxh128.hpp"
#include "core/mhl/c4_id.hpp"
#include "core/mhl/history.hpp"
#include "core/mhl/volume_manifest.hpp"
#include "core/platform/read_back.hpp"
#include "support/test_env.hpp"
#include "test_ascmhl_fixtures.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using mhl::HashAction;

// Builds a small card folder in a temporary directory, runs manifests over it and compares the
// generations they write with what the folder's history should make of each file. A manifest takes
// in files through record_copy, check_present or record_from_disk, and write() then puts the
// collected entries into a new generation. Each later manifest() call has to follow the write or
// the fixture history it is meant to judge against. The run times are fixed because they end up in
// the generation file names: 1797340810 is 2026-12-15 13:20:10 UTC, and CLIP_TIME is 11:20:00 on
// the same day.
constexpr std::int64_t RUN_ONE = 1797340810;
constexpr std::int64_t RUN_TWO = RUN_ONE + 3600;
constexpr std::int64_t CLIP_TIME = 1797333600;

class VolumeManifestTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so dir has to stay declared above card, and
    // FILES is ready when the body loops over it. The parent of A001.XML is the card folder
    // itself, which is how that folder gets created.
    VolumeManifestTest() : card(dir / "A001") {
        for (const auto& [name, bytes] : FILES) {
            fs::create_directories((card / name).parent_path());
            test::write_file(card / name, bytes);
        }
    }

    // Returns a new object per call, so a test gets a later run by calling this again once the
    // earlier generation is on disk.
    mhl::VolumeManifest manifest() { return mhl::VolumeManifest(card, {"9.8.7", "wrangler-mac"}); }

    // Reads the generation back from disk, so it shows what was written rather than what the
    // manifest object holds. Entries are keyed by path, so two entries for one path would collapse
    // into the later one.
    std::map<std::string, HashAction> actions_of(const fs::path& generation) {
        std::map<std::string, HashAction> actions;
        // The loop binds to a data member of the temporary hash list, which keeps the whole list
        // alive until the loop ends.
        for (const auto& hash : mhl::hash_list_from_xml(test::read_file(generation), "test").hashes)
            actions[hash.path] = hash.action;
        return actions;
    }

    const std::map<std::string, std::string> FILES = {
        {"CLIP/A001C001.MOV", "first clip"},
        {"CLIP/A001C002.MOV", "second clip"},
        {"A001.XML", "<card/>"},
    };
    test::TempDir dir;
    fs::path card;
    const platform::FileReader& disk = platform::uncached_file_reader();
};

TEST_F(VolumeManifestTest, FirstCopyIsOriginalAndALaterCopyVerifiesWhatItFindsInPlace) {
    auto first = manifest();
    // The flag before the run time says whether the copy was read back. It decides what
    // verified_count() adds up, not the action: both clips are written as Original below, though
    // only this one passes true.
    first.record_copy(card / "CLIP/A001C001.MOV", 10, CLIP_TIME, checksum::xxh128_hex("first clip"),
                      true, RUN_ONE);
    first.record_copy(card / "CLIP/A001C002.MOV", 11, CLIP_TIME,
                      checksum::xxh128_hex("second clip"), false, RUN_ONE);
    // With no earlier generation there is nothing to compare with, so a file found in place enters
    // the history as Original and its recorded hash stays empty.
    const auto present = first.check_present(card / "A001.XML", CLIP_TIME, disk, {}, RUN_ONE);
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(present->action, HashAction::Original);
    EXPECT_EQ(present->recorded, "");
    EXPECT_EQ(first.verified_count(), 1u);  // only the copy that was read back
    // What a manifest leaves out is not recorded, even when a card brings it.
    first.record_copy(card / "ascmhl/ascmhl_chain.xml", 7, CLIP_TIME, "00", true, RUN_ONE);
    // Both left-out paths are passed with true, so letting either one in would push
    // verified_count() past 1 and file_count() past 3.
    first.record_copy(card / "CLIP/.DS_Store", 7, CLIP_TIME, "00", true, RUN_ONE);
    EXPECT_EQ(first.verified_count(), 1u);
    EXPECT_EQ(first.file_count(), 3u);
    const fs::path one = first.write(RUN_ONE);
    EXPECT_EQ(one.filename(), "0001_A001_2026-12-15_132010Z.mhl");
    EXPECT_EQ(actions_of(one),
              (std::map<std::string, HashAction>{{"A001.XML", HashAction::Original},
                                                 {"CLIP/A001C001.MOV", HashAction::Original},
                                                 {"CLIP/A001C002.MOV", HashAction::Original}}));

    // One bit flipped on disk since, same size and time.
    test::write_file(card / "CLIP/A001C002.MOV", "second clap");
    // The damaged file still has 11 bytes: "clip" became "clap", where 'i' (0x69) and 'a' (0x61)
    // differ in one bit. Only the hash can tell them apart.
    auto second = manifest();
    for (const auto& [name, bytes] : FILES)
        ASSERT_TRUE(second.check_present(card / name, CLIP_TIME, disk, {}, RUN_TWO).has_value());
    EXPECT_EQ(second.verified_count(), 2u);
    EXPECT_EQ(second.failed_count(), 1u);
    // Checked once more to look at the details of the result. This comes after the two count
    // assertions, so those cover exactly one pass over the three files.
    const auto changed =
        second.check_present(card / "CLIP/A001C002.MOV", CLIP_TIME, disk, {}, RUN_TWO);
    EXPECT_EQ(changed->action, HashAction::Failed);
    // The recorded value comes from generation one and the found value from the bytes on disk now,
    // so a failure carries both sides of the mismatch.
    EXPECT_EQ(changed->recorded, checksum::xxh128_hex("second clip"));
    EXPECT_EQ(changed->found, checksum::xxh128_hex("second clap"));
    // The sequence number goes up by one from the generation already in the folder, and the time
    // is RUN_TWO, 3600 seconds after RUN_ONE: 132010Z becomes 142010Z.
    const fs::path two = second.write(RUN_TWO);
    EXPECT_EQ(two.filename(), "0002_A001_2026-12-15_142010Z.mhl");
    EXPECT_EQ(actions_of(two),
              (std::map<std::string, HashAction>{{"A001.XML", HashAction::Verified},
                                                 {"CLIP/A001C001.MOV", HashAction::Verified},
                                                 {"CLIP/A001C002.MOV", HashAction::Failed}}));
}

// rsync rewrites a file whose size or time differs from the card's and
// leaves the others alone; the manifest tells new bytes from damaged ones.
TEST_F(VolumeManifestTest, FilesAnotherProgramWroteAreHashedFromDiskAndJudgedByTheirRecord) {
    auto first = manifest();
    for (const auto& [name, bytes] : FILES)
        ASSERT_TRUE(first.record_from_disk(card / name, CLIP_TIME, disk, {}, RUN_ONE));
    const auto hashes = mhl::hash_list_from_xml(test::read_file(first.write(RUN_ONE)), "t").hashes;
    ASSERT_EQ(hashes.size(), 3u);
    // The files were recorded in the map's key order, so A001.XML is entry 0 and the first clip is
    // entry 1.
    EXPECT_EQ(hashes[1].path, "CLIP/A001C001.MOV");
    EXPECT_EQ(hashes[1].xxh128, checksum::xxh128_hex("first clip"));
    // No size was passed to record_from_disk, so the 10 has to come from the file itself, whereas
    // the modification time is the card's, as handed in.
    EXPECT_EQ(hashes[1].size, 10u);
    EXPECT_EQ(hashes[1].modified, CLIP_TIME);
    EXPECT_EQ(hashes[1].action, HashAction::Original);

    // The new take has 20 bytes against the recorded 10, and its row below also moves the time by
    // 60 seconds. The second clip keeps its 11 bytes and its time, so its different hash can only
    // mean damage.
    test::write_file(card / "CLIP/A001C001.MOV", "first clip, new take");
    test::write_file(card / "CLIP/A001C002.MOV", "second clap");
    auto second = manifest();
    // Each row gives the card's time for a file and the action expected from it: unchanged bytes
    // are Verified, changed bytes with a new size and time are Original, and changed bytes with
    // the old size and time are Failed.
    const struct {
        const char* name;
        std::int64_t card_mtime;
        HashAction action;
    } cases[] = {
        {"A001.XML", CLIP_TIME, HashAction::Verified},
        {"CLIP/A001C001.MOV", CLIP_TIME + 60, HashAction::Original},
        {"CLIP/A001C002.MOV", CLIP_TIME, HashAction::Failed},
    };
    for (const auto& c : cases) {
        const auto result = second.record_from_disk(card / c.name, c.card_mtime, disk, {}, RUN_TWO);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->action, c.action) << c.name;
    }
    // A stop that was requested beforehand gives an empty result, not a failed one, so an
    // interrupted run cannot be mistaken for a damaged file.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(
        second.record_from_disk(card / "A001.XML", CLIP_TIME, disk, stop.get_token(), RUN_TWO));
}

// A folder whose history another tool began with MD5 hashes: files found
// in place are judged by that hash, and the new generation records XXH3-128.
TEST_F(VolumeManifestTest, FilesFoundInPlaceAreJudgedByAnotherToolsHashFormat) {
    fs::create_directories(card / "ascmhl");
    // Sizes and times agree with the files and with CLIP_TIME, so only the hashes decide. The
    // first MD5 is in upper case while found values come out in lower case, so the Verified result
    // below also shows that letter case does not count.
    const std::string generation = R"(<?xml version="1.0" encoding="UTF-8"?>
<hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0">
<creatorinfo><creationdate>2026-12-01T10:00:00Z</creationdate><hostname>dit-cart</hostname>
<tool version="3.1">Another tool</tool></creatorinfo>
<processinfo><process>transfer</process></processinfo>
<hashes>
<hash><path size="7" lastmodificationdate="2026-12-15T11:20:00Z">A001.XML</path><md5 action="original" hashdate="2026-12-01T10:00:00Z">A71F1C98BB1CEFCD42711BE8D862A563</md5></hash>
<hash><path size="10" lastmodificationdate="2026-12-15T11:20:00Z">CLIP/A001C001.MOV</path><md5 action="original" hashdate="2026-12-01T10:00:00Z">6cdce578b00f7840ca0004d7dd739a26</md5></hash>
</hashes>
</hashlist>
)";
    test::write_file(card / "ascmhl" / "0001_A001_2026-12-01_100000Z.mhl", generation);
    // The chain entry takes its C4 id from the same string that was written as the generation, so
    // the two stay in step when the XML above is edited.
    test::write_file(card / "ascmhl" / "ascmhl_chain.xml",
                     test::reference_chain_xml(
                         {{1, "0001_A001_2026-12-01_100000Z.mhl", mhl::c4_id(generation)}}));
    test::write_file(card / "CLIP/A001C001.MOV", "first clap");  // same size, other bytes
    auto second = manifest();
    const auto same = second.check_present(card / "A001.XML", CLIP_TIME, disk, {}, RUN_TWO);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->action, HashAction::Verified);
    EXPECT_EQ(same->format, "md5");
    const auto changed =
        second.check_present(card / "CLIP/A001C001.MOV", CLIP_TIME, disk, {}, RUN_TWO);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->action, HashAction::Failed);
    EXPECT_EQ(changed->format, "md5");
    // Both values are MD5, since the found hash has to be in the record's format to be comparable.
    EXPECT_EQ(changed->recorded, "6cdce578b00f7840ca0004d7dd739a26");
    EXPECT_EQ(changed->found, "e6563f2764422abc839c031dcf4a874a");

    const auto hashes = mhl::hash_list_from_xml(test::read_file(second.write(RUN_TWO)), "t").hashes;
    // The folder holds three files, but the second clip was never checked in this run, so the
    // generation lists just the two that were.
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0].path, "A001.XML");
    EXPECT_EQ(hashes[0].xxh128, checksum::xxh128_hex("<card/>"));
    EXPECT_EQ(hashes[0].action, HashAction::Verified);
}

// Another tool found a changed clip and recorded it as failed, with the
// changed bytes' hash. A copy into the folder must not take that hash for
// the clip's: the clip stays failed until new bytes are recorded.
TEST_F(VolumeManifestTest, FileAnotherToolRecordedAsFailedStaysFailedUntilCopiedAgain) {
    const std::string good = checksum::xxh128_hex("second clip");
    const std::string bad = checksum::xxh128_hex("second clap");
    // The first generation holds the good hash and the second one the bad hash marked as failed.
    // The returned names are in the same order, so names[1] is the generation with the failure.
    const auto names = test::write_reference_history(
        card,
        {{"2026-12-01T10:00:00+00:00", {{"CLIP/A001C002.MOV", 11, "xxh128", good}}},
         {"2026-12-02T10:00:00+00:00", {{"CLIP/A001C002.MOV", 11, "xxh128", bad, "failed"}}}});
    test::write_file(card / "CLIP/A001C002.MOV", "second clap");
    // The reference tool's record of the card's time.
    const std::int64_t recorded_mtime = *mhl::parse_xml_date_time("2026-11-30T18:02:11+00:00");

    auto second = manifest();
    // The bytes on disk are the bad ones in every row. A new card time makes no difference to
    // check_present, but for record_from_disk it marks the file as rewritten, so only the last row
    // becomes Original.
    const struct {
        bool in_place;  // check_present rather than record_from_disk
        std::int64_t card_mtime;
        HashAction action;
    } cases[] = {
        {true, recorded_mtime, HashAction::Failed},
        {true, CLIP_TIME, HashAction::Failed},
        // Left alone by rsync: same size and time.
        {false, recorded_mtime, HashAction::Failed},
        // Rewritten by rsync: new bytes.
        {false, CLIP_TIME, HashAction::Original},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_place ? "found in place" : "after rsync");
        const auto target = card / "CLIP/A001C002.MOV";
        const auto present = c.in_place
                                 ? second.check_present(target, c.card_mtime, disk, {}, RUN_TWO)
                                 : second.record_from_disk(target, c.card_mtime, disk, {}, RUN_TWO);
        ASSERT_TRUE(present.has_value());
        EXPECT_EQ(present->action, c.action);
        // The reference stays the good hash of the first generation although the later one lists
        // the bad hash, while the generation reported is the later one, where the failure was
        // recorded. This holds for the Original row too.
        EXPECT_EQ(present->recorded, good);
        EXPECT_EQ(present->found, bad);
        EXPECT_EQ(present->generation, names[1]);
    }

    // A fresh copy with the right bytes supersedes the failure, recorded as
    // original (a verified record would not).
    test::write_file(card / "CLIP/A001C002.MOV", "second clip");
    // The second manifest was never written, so this one still starts from the two reference
    // generations.
    auto third = manifest();
    third.record_copy(card / "CLIP/A001C002.MOV", 11, CLIP_TIME, good, true, RUN_TWO);
    const fs::path written = third.write(RUN_TWO);
    EXPECT_EQ(actions_of(written),
              (std::map<std::string, HashAction>{{"CLIP/A001C002.MOV", HashAction::Original}}));
    // Loaded afresh from disk, the history now names the new generation as the source of the
    // reference and no longer counts the clip as failed.
    const mhl::History history = mhl::History::load(card);
    const mhl::FileJudgement* judged = history.judge("CLIP/A001C002.MOV");
    ASSERT_NE(judged, nullptr);
    EXPECT_FALSE(judged->failed);
    EXPECT_EQ(judged->reference.value, good);
    EXPECT_EQ(judged->generation, written.filename().string());
    auto fourth = manifest();
    EXPECT_EQ(
        fourth.check_present(card / "CLIP/A001C002.MOV", CLIP_TIME, disk, {}, RUN_TWO)->action,
        HashAction::Verified);
}

}  // namespace
}  // namespace tavrel
