/*
 * Checks how extra copy folders are accepted, stored, found again and removed. A table first sets
 * candidates against places already taken, with no drive involved. The fixture tests then use two
 * real file systems and save a local folder before each test, because add_destination refuses to
 * work without one. What gets stored is a folder together with the root of its drive, and
 * destination_present later compares that pair with where the folder lies now.
 */
#include "core/config/destinations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config/app_state.hpp"
#include "core/errors.hpp"
#include "core/platform/platform.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace tavrel;
using tavrel::test::ScopedEnv;
using tavrel::test::TempDir;
using tavrel::test::value_error_of;

namespace {

TEST(DestinationConflict, SameFolderNestingAndDriveAreRefused) {
    // Both places stay taken for every row, one on the root file system and one on a mounted
    // drive, so a candidate can clash by path, by drive or by both.
    const std::vector<DestinationPlace> taken = {
        {"/srv/cards", fs::path("/")}, {"/media/shuttle/cards", fs::path("/media/shuttle")}};
    // The first three rows share a drive with the destination they clash with, yet their answers
    // speak of the folders: the path relation is reported ahead of the drive. Only /srv/other,
    // which has no path relation, gets the drive answer.
    const struct {
        DestinationPlace candidate;
        std::string answer;  // empty: accepted
    } cases[] = {
        {{"/srv/cards", fs::path("/")}, "/srv/cards is already a destination."},
        {{"/srv/cards/A001", fs::path("/")},
         "/srv/cards/A001 is inside the destination /srv/cards: a copy there would be part of "
         "that copy."},
        {{"/media/shuttle", fs::path("/media/shuttle")},
         "/media/shuttle holds the destination /media/shuttle/cards: a copy there would take "
         "that copy in."},
        {{"/srv/other", fs::path("/")},
         "/srv/other is on the same drive as the destination /srv/cards: two copies on one "
         "drive are one copy."},
        // A name that only begins like a destination is not inside it.
        {{"/srv/cards2", fs::path("/srv/cards2")}, ""},
        {{"/media/raid/cards", fs::path("/media/raid")}, ""},
        {{"/media/raid/cards", std::nullopt}, "Cannot tell which drive holds /media/raid/cards."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(destination_conflict(c.candidate, taken).value_or(""), c.answer)
            << c.candidate.folder;
    }
}

// Two file systems: the temporary folder's and the shared-memory one, which
// is a file system of its own on Linux.
class Destinations : public ::testing::Test {
protected:
    // Skips where the two paths lie on one file system, since each test needs a second drive.
    // TearDown still runs after a skip.
    void SetUp() override {
        const auto here = platform::volume_root(first.path());
        const auto there = platform::volume_root(other_drive);
        if (!here || !there || *here == *there) {
            GTEST_SKIP() << "no second file system at " << other_drive << " on this machine";
        }
        other_root = *there;
        fs::create_directories(other_drive);
        save_local_target_folder(first.path().string());
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code form cannot throw on a failed removal, and a folder that was never made
        // is no error to it.
        fs::remove_all(other_drive, ignored);
    }

    // Declaration order matters: app_env reads the path of `app`, and other_drive takes its last
    // name from `first`.
    TempDir app{"tavrel-app"};
    ScopedEnv app_env{APP_DIR_ENV, app.path().string()};
    TempDir first{"tavrel-first"};
    fs::path other_drive = fs::path("/dev/shm") / first.path().filename();
    fs::path other_root;
};

TEST_F(Destinations, VolumeRootIsWhereTheDriveBeginsEvenForFoldersNotMadeYet) {
    // Neither `not` nor `made` exists, so the root has to be found from a folder above them.
    EXPECT_EQ(platform::volume_root(other_drive / "not" / "made"), other_root);
    EXPECT_EQ(platform::volume_root(first / "not-made"), platform::volume_root(first.path()));
    EXPECT_NE(platform::volume_root(other_drive), platform::volume_root(first.path()));
}

TEST_F(Destinations, AddedOnAnotherDriveStoredWithItsDriveAndRemoved) {
    const fs::path cards = other_drive / "cards";
    // The trailing slash goes in here and is gone from the stored folder; the removal below passes
    // it again and must still find the entry.
    const Destination added = add_destination(cards.string() + "/");
    EXPECT_EQ(added.folder, cards.string());
    EXPECT_EQ(added.volume_root, other_root.string());
    ASSERT_EQ(load_extra_destinations().size(), 1u);
    EXPECT_EQ(load_extra_destinations()[0].folder, cards.string());
    EXPECT_TRUE(destination_present(added));

    // The same drive as the local folder, and then as the new destination.
    EXPECT_NE(value_error_of([&] {
                  // A sibling with a longer name is neither inside nor around the local folder, so
                  // only the drive check can refuse it.
                  add_destination(first.path().string() + "-beside");
              }).find("two copies on one drive are one copy"),
              std::string::npos);
    EXPECT_NE(value_error_of([&] {
                  add_destination((other_drive / "more").string());
              }).find("on the same drive as the destination " + cards.string()),
              std::string::npos);

    EXPECT_NE(value_error_of([&] {
                  remove_destination(first.path().string());
              }).find("is the local sync folder"),
              std::string::npos);
    EXPECT_EQ(value_error_of([&] { remove_destination("/nowhere"); }),
              "/nowhere is not a destination.");
    remove_destination(cards.string() + "/");
    EXPECT_TRUE(load_extra_destinations().empty());
}

TEST_F(Destinations, NeedsTheLocalFolderFirstAndAUsableFolder) {
    save_local_target_folder("");
    EXPECT_NE(value_error_of([&] {
                  add_destination((other_drive / "cards").string());
              }).find("it is the first destination"),
              std::string::npos);
    save_local_target_folder(first.path().string());
    // A plain file stands where the destination folder would go. The refused call must leave
    // nothing in the stored list.
    test::write_file(other_drive / "a-file", "x");
    EXPECT_FALSE(
        value_error_of([&] { add_destination((other_drive / "a-file").string()); }).empty());
    EXPECT_TRUE(load_extra_destinations().empty());
}

TEST_F(Destinations, AFolderNoLongerOnItsDriveIsMissing) {
    // What an unmounted drive leaves: the same path, now on the system disk.
    const Destination moved{(first / "Shuttle" / "cards").string(), other_root.string()};
    EXPECT_FALSE(destination_present(moved));
    // SetUp makes other_drive but not `cards` in it: presence asks whether the path lies on the
    // recorded drive, not whether the folder exists.
    const Destination there{(other_drive / "cards").string(), other_root.string()};
    EXPECT_TRUE(destination_present(there));
}

TEST(DestinationsState, DamagedEntriesAreLeftOutAndAStateWithoutThemKeepsItsBytes) {
    // One whole entry among four damaged ones: a number as folder, bare text, a missing
    // volume_root, and an empty folder with a root. Each is dropped alone, without failing the
    // load.
    const AppState state = app_state_from_bytes(
        R"({"local_target_folder": "/srv/cards", "destinations": [
             {"folder": "/media/a/cards", "volume_root": "/media/a"},
             {"folder": 7, "volume_root": "/media/b"}, "text", {"folder": ""},
             {"folder": "", "volume_root": "/"}]})");
    const auto destinations = extra_destinations(state);
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_EQ(destinations[0].folder, "/media/a/cards");
    EXPECT_EQ(destinations[0].volume_root, "/media/a");
    EXPECT_EQ(app_state_text(default_app_state()).find("destinations"), std::string::npos);
}

}  // namespace
