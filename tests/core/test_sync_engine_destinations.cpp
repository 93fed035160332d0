// A card copied to two drives against the capture-station double: the first
// destination (the local folder) on an exFAT shuttle image, the second on an
// ext4 image that can be pulled, filled up and plugged back in. The card
// leaves the station only when both hold it verified.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/checksum/xxh128.hpp"
#include "core/config/app_state.hpp"
#include "core/config/destinations.hpp"
#include "core/errors.hpp"
#include "core/mhl/history.hpp"
#include "support/engine_fixture.hpp"
#include "support/exfat_drive.hpp"
#include "support/run_program.hpp"
#include "support/station_double.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::EngineTest;

// The initializer runs before main starts the tests, which is the only purpose of the variable.
// Googletest takes ownership of the environment and deletes it.
const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);

constexpr const char* VOLUME = "A001";
// Base of the last argument that build_card passes for each clip: clip 0 gets 1700000000, clip 1
// gets 1700000001, so no two clips of a card share the value.
constexpr std::int64_t T0 = 1700000000;

// A test calls use_drives, then build_card, then run, once for each cycle. The second drive is a
// local of the test body, so it is gone before TearDown, while the first drive is a member and
// lives as long as the fixture.
class TwoDrivesTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A skip inside the base SetUp only returns from that function, so without this check the
        // rest of this SetUp would still run.
        if (IsSkipped()) return;
        if (const auto why = test::ExfatDrive::unavailable_reason()) GTEST_SKIP() << *why;
        if (const auto why = test::LoopDrive::unavailable_reason()) GTEST_SKIP() << *why;
        // Removing first gives the test an empty card even when an earlier one left a volume of
        // this name behind.
        station().remove_volume(VOLUME);
        station().create_volume(VOLUME);
    }

    void TearDown() override {
        // Googletest calls TearDown after a skipped SetUp too, so this may run without the volume
        // having been created.
        station().remove_volume(VOLUME);
        EngineTest::TearDown();
    }

    // The local folder on the exFAT drive, the second destination on `second`.
    void use_drives(const test::LoopDrive& second) {
        // 64ull << 20 is 67108864, or 64 MiB; the largest card here is four clips of 1 MiB, so the
        // first drive does not fill up.
        first_drive = std::make_unique<test::ExfatDrive>(64ull << 20);
        fs::create_directories(first_folder());
        fs::create_directories(second.root() / "Footage");
        // The settings are loaded, changed in one key and saved back, so the other loaded entries
        // are kept.
        AppState state = load_app_state();
        state["local_target_folder"] = first_folder().string();
        save_app_state(state);
        // The drives of the tests before are gone: only this one is added.
        for (const Destination& earlier : load_extra_destinations())
            remove_destination(earlier.folder);
        add_destination((second.root() / "Footage").string());
        second_root = second.root() / "Footage";
    }

    // Needs use_drives to have run: first_drive is null until then, and this dereferences it.
    fs::path first_folder() const { return first_drive->root() / "Footage"; }

    // Clip 2, for example, is created as /Volumes/A001/CLIP/C002.MOV and remembered as
    // CLIP/C002.MOV, the path relative to the card that the copies and the history are looked up
    // by. The bytes are read back from the station, so they are what a copy has to equal.
    void build_card(int files, std::uint64_t size) {
        for (int i = 0; i < files; ++i) {
            const std::string path = fmt::format("/Volumes/{}/CLIP/C{:03}.MOV", VOLUME, i);
            station().create_random_file(path, size, static_cast<std::uint64_t>(i) + 1, T0 + i);
            clips[fmt::format("CLIP/C{:03}.MOV", i)] = test::read_file(station().host_path(path));
        }
    }

    // Each call builds a new engine, so a second cycle knows of the first only through what lies
    // on disk and on the station. The events object belongs to the fixture and collects across the
    // cycles of a test.
    void run() {
        RuntimeConfig runtime = config();
        runtime.local_target_folder = first_folder().string();
        SyncEngine engine(events.callbacks(), options);
        engine.set_active_config(runtime);
        run_cycle(engine);
    }

    // Every clip under its name with its bytes, and a history that holds
    // each clip's hash.
    void expect_whole(const fs::path& card) const {
        // The equal count rules out extra files, and the loop below rules out missing or altered
        // ones. The report and the ascmhl folder also lie in the card folder, so the count holds
        // only because files_below leaves them out.
        EXPECT_EQ(files_below(card).size(), clips.size()) << card;
        const mhl::History history = mhl::History::load(card);
        for (const auto& [relative, bytes] : clips) {
            EXPECT_EQ(test::read_file(card / relative), bytes) << card / relative;
            const mhl::FileHash* hash = history.find(relative);
            // Stops before the null pointer would be dereferenced on the next line. ASSERT returns
            // from this helper only, so the calling test goes on.
            ASSERT_NE(hash, nullptr) << card / relative;
            EXPECT_EQ(hash->xxh128, checksum::xxh128_hex(bytes)) << card / relative;
        }
        expect_valid_against_the_schemas(card / "ascmhl");
        // Optional: with the variable unset, or naming a path that does not exist, nothing is run.
        // The null test has to come first, as fs::exists cannot take a null path.
        if (const char* reference = std::getenv("TAVREL_ASCMHL_REFERENCE");
            reference != nullptr && fs::exists(reference)) {
            const test::ProgramResult verified = test::run_program(reference, {card.string()});
            EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
        }
    }

    // Each generation against ASCMHL.xsd and the chain against
    // ASCMHLDirectory.xsd, when TAVREL_ASCMHL_XSD_DIR names the schemas.
    static void expect_valid_against_the_schemas(const fs::path& history) {
        const char* schemas = std::getenv("TAVREL_ASCMHL_XSD_DIR");
        if (schemas == nullptr || *schemas == '\0') return;
        const auto validate = [&](const char* schema, const fs::path& file) {
            const test::ProgramResult result = test::run_program(
                "xmllint",
                {"--noout", "--schema", (fs::path(schemas) / schema).string(), file.string()});
            EXPECT_EQ(result.exit_code, 0) << file << "\n" << result.err;
        };
        int generations = 0;
        for (const auto& entry : fs::directory_iterator(history)) {
            // The chain file shares this folder but ends in .xml and follows the other schema, so
            // it is validated separately after the loop.
            if (entry.path().extension() != ".mhl") continue;
            validate("ASCMHL.xsd", entry.path());
            ++generations;
        }
        // Without this, a history folder holding no generation would pass, as the loop would have
        // validated nothing.
        EXPECT_GT(generations, 0) << history;
        validate("ASCMHLDirectory.xsd", history / "ascmhl_chain.xml");
    }

    // The inode of each clip's copy, to tell a file left alone from one
    // written again.
    std::map<std::string, ino_t> inodes_below(const fs::path& card) const {
        std::map<std::string, ino_t> inodes;
        for (const auto& [relative, bytes] : clips) {
            // The braces zero the struct, so a failed stat is reported and then records inode 0
            // instead of an indeterminate value.
            struct stat facts {};
            EXPECT_EQ(::stat((card / relative).c_str(), &facts), 0) << card / relative;
            inodes[relative] = facts.st_ino;
        }
        return inodes;
    }

    std::vector<std::string> staged_below(const fs::path& folder) const {
        std::vector<std::string> names;
        // With the error code the iterator's constructor does not throw: a folder that cannot be
        // opened gives an empty list.
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
            if (platform::StagedFile::is_temp_name(entry.path().filename()))
                names.push_back(entry.path().string());
        }
        return names;
    }

    // Compares whole lines, so a message that merely contains the text does not count.
    bool logged(const std::string& line) const {
        const auto messages = events.messages();
        return std::find(messages.begin(), messages.end(), line) != messages.end();
    }

    // The reason goes in just before the full stop, so it must not end in one itself: "is full"
    // gives "Card A001 kept on the station: destination ... is full."
    std::string kept_line(const std::string& reason) const {
        return fmt::format("Card {} kept on the station: destination {} {}.", VOLUME,
                           second_root.string(), reason);
    }

    // With no finished card this returns a default record, as back() on an empty vector is
    // undefined. After several cycles it is the latest one.
    CardRecord last_card() const {
        const auto cards = events.finished_cards();
        return cards.empty() ? CardRecord{} : cards.back();
    }

    std::unique_ptr<test::ExfatDrive> first_drive;
    fs::path second_root;
    std::map<std::string, std::string> clips;
};

TEST_F(TwoDrivesTest, ACardIsCopiedToBothDrivesVerifiedAndThenEjected) {
    test::LoopDrive second;
    use_drives(second);
    build_card(4, 300000);
    run();

    expect_whole(first_folder() / VOLUME);
    expect_whole(second_root / VOLUME);
    EXPECT_EQ(files_below(first_folder() / VOLUME), files_below(second_root / VOLUME));
    EXPECT_TRUE(station().is_ejected(VOLUME));
    const CardRecord card = last_card();
    EXPECT_EQ(card.result, CardResult::Copied) << card.reason;
    // Index 0 is the local folder and index 1 the added destination; the size is asserted because
    // the lines below index into the vector.
    ASSERT_EQ(card.destinations.size(), 2u);
    EXPECT_EQ(card.destinations[0].result, "verified");
    EXPECT_EQ(card.destinations[1].result, "verified");
    // Each drive has its own report, naming the other drive and its result.
    std::string second_report;
    for (const auto& entry : fs::directory_iterator(second_root / VOLUME)) {
        // If the drive has no report the string stays empty, and both searches below then fail.
        if (entry.path().extension() == ".html") second_report = test::read_file(entry.path());
    }
    EXPECT_NE(second_report.find(first_folder().string()), std::string::npos);
    EXPECT_NE(second_report.find("verified"), std::string::npos);
}

// A second drive that cannot take the copy, and the same drive made usable
// again before the next cycle.
struct UnusableDrive {
    const char* name;
    const char* reason;  // the end of the kept-card line
    // Plain function pointers suffice because the lambdas in the table capture nothing; the drive
    // has to come in as the argument.
    void (*make_unusable)(test::LoopDrive&);
    void (*make_usable)(test::LoopDrive&);
};

// Switches between "ro" and "rw" without unmounting, so the folders on the drive stay in place.
// ASSERT_EQ requires a void function and ends only this one: after a failed remount the calling
// test still continues.
void remount(const test::LoopDrive& drive, const char* mode) {
    const test::ProgramResult result =
        test::run_program("mount", {"-o", fmt::format("remount,{}", mode), drive.root().string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
}

const UnusableDrive UNUSABLE_DRIVES[] = {
    {"NotMounted", "is not mounted", [](test::LoopDrive& drive) { drive.unmount(); },
     [](test::LoopDrive& drive) { drive.mount(); }},
    {"ReadOnly", "is read-only", [](test::LoopDrive& drive) { remount(drive, "ro"); },
     [](test::LoopDrive& drive) { remount(drive, "rw"); }},
};

class UnusableDriveTest : public TwoDrivesTest,
                          public ::testing::WithParamInterface<UnusableDrive> {};

TEST_P(UnusableDriveTest, KeepsTheCardUntilTheDriveTakesItAndThenWritesOnlyThatDrive) {
    const UnusableDrive& drive = GetParam();
    test::LoopDrive second;
    use_drives(second);
    build_card(3, 200000);
    // Has to follow use_drives, which creates the destination folder on the drive and so needs it
    // mounted and writable.
    drive.make_unusable(second);
    run();

    expect_whole(first_folder() / VOLUME);
    EXPECT_FALSE(station().is_ejected(VOLUME));
    EXPECT_TRUE(logged(kept_line(drive.reason))) << kept_line(drive.reason);
    // Nothing written: not into the empty mount folder of a drive that is
    // gone, nor onto the read-only one.
    EXPECT_TRUE(files_below(second.root()).empty());
    // The check above does not notice folders, as Footage itself exists on the read-only drive;
    // this one catches an empty card folder.
    EXPECT_FALSE(fs::exists(second_root / VOLUME));
    CardRecord card = last_card();
    EXPECT_EQ(card.result, CardResult::Failed);
    EXPECT_EQ(card.reason, kept_line(drive.reason));
    ASSERT_EQ(card.destinations.size(), 2u);
    EXPECT_EQ(card.destinations[0].result, "verified");
    EXPECT_EQ(card.destinations[1].result, drive.reason);

    // Taken between the two cycles, so that the comparison at the end covers exactly what the
    // second one did to the first drive.
    const auto first_copies = inodes_below(first_folder() / VOLUME);
    drive.make_usable(second);
    run();

    expect_whole(second_root / VOLUME);
    expect_whole(first_folder() / VOLUME);
    EXPECT_TRUE(station().is_ejected(VOLUME));
    EXPECT_EQ(inodes_below(first_folder() / VOLUME), first_copies)
        << "the first drive was written again";
    card = last_card();
    EXPECT_EQ(card.result, CardResult::Copied) << card.reason;
}

// The row's name becomes the last part of the test's name, as in .../NotMounted. Googletest
// accepts only letters, digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Drives, UnusableDriveTest, ::testing::ValuesIn(UNUSABLE_DRIVES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoDrivesTest, ADriveThatFillsUpMidCardKeepsTheCardUntilThereIsRoom) {
    test::LoopDrive second(6ull << 20);
    use_drives(second);
    build_card(4, 1ull << 20);
    // Room for about two of the four clips.
    const fs::path filler = second.root() / "filler.bin";
    // The filler takes 3355443 of the 6291456 bytes, leaving at most 2936013 before the file
    // system's own needs. Three clips would take 3145728, so no more than two can fit.
    test::write_file(filler, std::string(static_cast<std::size_t>(3.2 * (1 << 20)), 'f'));
    run();

    expect_whole(first_folder() / VOLUME);
    EXPECT_FALSE(station().is_ejected(VOLUME));
    EXPECT_TRUE(logged(kept_line("is full"))) << kept_line("is full");
    EXPECT_TRUE(staged_below(second_root).empty());
    // Clips that landed before the drive filled up may stay, but only whole. A name that is not on
    // the card makes at() throw, which fails the test as well.
    for (const std::string& relative : files_below(second_root / VOLUME)) {
        EXPECT_EQ(test::read_file(second_root / VOLUME / relative), clips.at(relative))
            << "a partial file under a real name";
    }
    // At least one clip must be missing; otherwise the drive had room after all and the case
    // showed nothing.
    EXPECT_LT(files_below(second_root / VOLUME).size(), clips.size());

    fs::remove(filler);
    run();
    expect_whole(second_root / VOLUME);
    EXPECT_TRUE(station().is_ejected(VOLUME));
}

// Settings that cannot be read say nothing of the further destinations: the
// card is copied to the local folder and stays on the station, with the
// reason, rather than leave with what may be its only copy.
TEST_F(EngineTest, UnreadableSettingsKeepTheCardOnTheStation) {
    // This test builds on EngineTest directly and needs no drive images, so it creates and removes
    // the volume itself.
    station().remove_volume(VOLUME);
    station().create_volume(VOLUME);
    station().create_file(fmt::format("/Volumes/{}/CLIP/C000.MOV", VOLUME), "frames");
    const fs::path settings = get_app_state_path();
    fs::create_directories(settings.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the engine reads the settings.
    std::ofstream(settings) << "{ not the settings";

    SyncEngine engine(events.callbacks(), options);
    engine.set_active_config(config());
    run_cycle(engine);

    EXPECT_EQ(test::read_file(local_file(VOLUME, "CLIP/C000.MOV")), "frames");
    EXPECT_FALSE(station().is_ejected(VOLUME));
    const std::string kept = fmt::format(
        "Card {} kept on the station: its further destinations are unknown: the settings file {} "
        "cannot be read.",
        VOLUME, settings.string());
    const auto messages = events.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), kept), messages.end())
        << fmt::format("{}", fmt::join(messages, "\n"));
    // Removed so that no later test loads the broken settings, for instance in use_drives.
    fs::remove(settings);
    station().remove_volume(VOLUME);
}

}  // namespace
}  // namespace tavrel
