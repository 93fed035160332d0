// Card names an exFAT shuttle drive cannot tell apart, through both
// transfers against the capture-station double: names that differ in letter
// case only, a card file whose own name is the one a differing local file's
// neighbour would be given, and a volume name the drive refuses.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/local_names.hpp"
#include "support/engine_fixture.hpp"
#include "support/exfat_drive.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;

// Registration has to happen before the tests run, so it is done by initialising a global.
// GoogleTest takes ownership of the environment and deletes it, so the pointer must not be deleted
// here.
const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);

constexpr std::int64_t T0 = 1700000000;
constexpr std::string_view CASES = "CASES";
constexpr std::string_view DAY = "Day 1: A";

std::string card(std::string_view volume, std::string_view relative) {
    return fmt::format("/Volumes/{}/{}", volume, relative);
}

bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// The text of every generation file in a folder's ascmhl history.
std::string manifests(const fs::path& folder) {
    // Joins the text of the files in whatever order the folder gives them, so callers may only
    // search it. A folder without an ascmhl history makes the iterator throw, which fails the
    // test.
    std::string text;
    for (const auto& entry : fs::directory_iterator(folder / "ascmhl")) {
        if (entry.path().extension() == ".mhl") text += read_file(entry.path());
    }
    return text;
}

// Expected names are worked out with the program's own function, under the Linux rules and a limit
// of 255, so the tests follow its naming instead of repeating it.
std::string safe(std::string_view name) {
    return safe_local_name(name, 255, local_name_rules(platform::Platform::Linux));
}

// GoogleTest puts this into the test's name, where only letters, digits and underscores are
// allowed.
std::string engine_name(const ::testing::TestParamInfo<TransferEngine>& info) {
    return info.param == TransferEngine::Sftp ? "Sftp" : "Rsync";
}

class NameFolding : public test::EngineTest, public ::testing::WithParamInterface<TransferEngine> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        options.transfer_engine = GetParam();
        // Retries, if there are some, should not hold the test up.
        options.retry_delay = 10ms;
    }

    // A card file as it lies on this machine, mounted or ejected.
    fs::path source(std::string_view volume, std::string_view relative) const {
        // A finished cycle moves the card from Volumes to Ejected, so comparisons after a sync
        // usually end at the second path.
        const fs::path mounted = station().host_path(card(volume, relative));
        if (fs::exists(mounted)) return mounted;
        return station().root() / "Ejected" / volume / relative;
    }

    void sync_into(const fs::path& root) {
        // Each call builds a new engine, so a later run can't lean on what an earlier engine held
        // in memory.
        auto engine = make_engine();
        RuntimeConfig cfg = config();
        cfg.local_target_folder = root.string();
        engine->set_active_config(cfg);
        run_cycle(*engine);
    }

    void mount_again(std::string_view volume) {
        // Undoes an eject by moving the whole folder back, which leaves the files' contents and
        // times as they were.
        fs::rename(station().root() / "Ejected" / volume, station().root() / "Volumes" / volume);
    }
};

INSTANTIATE_TEST_SUITE_P(BothTransfers, NameFolding,
                         ::testing::Values(TransferEngine::Sftp, TransferEngine::Rsync),
                         engine_name);

TEST_P(NameFolding, EveryCardFileKeepsItsOwnBytesOnAnExfatDrive) {
    if (const auto why = test::ExfatDrive::unavailable_reason()) GTEST_SKIP() << *why;
    test::ExfatDrive drive;
    station().create_volume(CASES);
    // On a drive that ignores case these two names are one place. Their sizes differ, so one
    // overwriting the other would show in the byte comparison.
    station().create_random_file(card(CASES, "DCIM/A.MOV"), 150000, 11, T0);
    station().create_random_file(card(CASES, "DCIM/a.mov"), 160000, 12, T0 + 1);
    // The local A.MOV differs; the card's A.MOV and A_1.MOV share size and
    // time, so only their places keep them apart.
    station().create_volume(DAY);
    station().create_random_file(card(DAY, "A.MOV"), 170000, 13, T0 + 2);
    station().create_random_file(card(DAY, "A_1.MOV"), 170000, 14, T0 + 2);
    const std::string day_folder = safe(DAY);
    // This starts a chain: A.MOV is taken, so the card's A.MOV goes to A_1.MOV, and the card's own
    // A_1.MOV then has to move on to the name safe() gives.
    test::write_file(drive.root() / day_folder / "A.MOV", "an older take, not on the card");

    sync_into(drive.root());

    const auto messages = events.messages();
    EXPECT_TRUE(station().is_ejected(CASES)) << ::testing::PrintToString(messages);
    EXPECT_TRUE(station().is_ejected(DAY)) << ::testing::PrintToString(messages);
    EXPECT_TRUE(has_line(messages, stored_as_line(DAY, day_folder)))
        << ::testing::PrintToString(messages);
    EXPECT_TRUE(has_line(messages, stored_as_line("DCIM/a.mov", "DCIM/" + safe("a.mov"))))
        << ::testing::PrintToString(messages);
    EXPECT_TRUE(has_line(messages, stored_as_line("A_1.MOV", safe("A_1.MOV"))))
        << ::testing::PrintToString(messages);

    struct Stored {
        std::string_view volume;
        std::string card_name;
        fs::path local;
    };
    const fs::path cases = drive.root() / CASES;
    const fs::path day = drive.root() / day_folder;
    // Maps each card file to the place it should have on the drive. In the third row the local
    // name equals another card file's name, so a mix-up of the two shows as wrong bytes.
    const Stored stored[] = {
        {CASES, "DCIM/A.MOV", cases / "DCIM/A.MOV"},
        {CASES, "DCIM/a.mov", cases / "DCIM" / safe("a.mov")},
        {DAY, "A.MOV", day / "A_1.MOV"},
        {DAY, "A_1.MOV", day / safe("A_1.MOV")},
    };
    for (const auto& s : stored) {
        EXPECT_EQ(read_file(s.local), read_file(source(s.volume, s.card_name))) << s.card_name;
        const fs::path folder = s.volume == CASES ? cases : day;
        const std::string relative = s.local.lexically_relative(folder).generic_string();
        // The manifest is XML, so the angle brackets tie the match to a whole element text;
        // without them A_1.MOV could also match at the end of a longer path.
        EXPECT_NE(manifests(folder).find(">" + relative + "<"), std::string::npos) << relative;
    }
    // The local file that was there first must survive untouched, though a card file has its name.
    EXPECT_EQ(read_file(day / "A.MOV"), "an older take, not on the card");
    EXPECT_EQ(files_below(cases),
              (std::vector<std::string>{"DCIM/A.MOV", "DCIM/" + safe("a.mov")}));
    auto day_files = files_below(day);
    // Where the name from safe() sorts among the others is not known here, so both lists are
    // sorted before they are compared.
    std::sort(day_files.begin(), day_files.end());
    auto expected_day = std::vector<std::string>{"A.MOV", "A_1.MOV", safe("A_1.MOV")};
    std::sort(expected_day.begin(), expected_day.end());
    EXPECT_EQ(day_files, expected_day);

    // Both cards again: every file is found where it was stored.
    mount_again(CASES);
    mount_again(DAY);
    events.lines.clear();
    sync_into(drive.root());
    EXPECT_TRUE(station().is_ejected(CASES));
    EXPECT_TRUE(station().is_ejected(DAY));
    // An unchanged list shows that the second run made no further copies under new names, which a
    // search by the card's names alone would have led to.
    EXPECT_EQ(files_below(cases),
              (std::vector<std::string>{"DCIM/A.MOV", "DCIM/" + safe("a.mov")}));
    day_files = files_below(day);
    std::sort(day_files.begin(), day_files.end());
    EXPECT_EQ(day_files, expected_day);
    for (const auto& s : stored) {
        EXPECT_EQ(read_file(s.local), read_file(source(s.volume, s.card_name))) << s.card_name;
    }
}

TEST_P(NameFolding, ABackslashAndBlanksAtTheEndStayPartOfTheirNames) {
    station().create_volume(CASES);
    // On Linux a backslash is an ordinary character, so this is one file, while the next line
    // makes a folder A with B.MOV in it. The sizes 1000 and 2000 differ so that swapped or merged
    // files are noticed.
    station().create_random_file(card(CASES, "A\\B.MOV"), 1000, 21, T0);
    station().create_random_file(card(CASES, "A/B.MOV"), 2000, 22, T0);
    // The blank at the end belongs to the volume name. Trimming it anywhere on the way would miss
    // the card or store it in a folder without the blank, and the last check reads the folder with
    // it.
    constexpr std::string_view TRAIL = "TRAIL ";
    station().create_volume(TRAIL);
    station().create_random_file(card(TRAIL, "C001.MOV"), 3000, 23, T0);
    sync_into(local_root());
    const auto messages = events.messages();
    EXPECT_TRUE(station().is_ejected(CASES)) << ::testing::PrintToString(messages);
    EXPECT_TRUE(station().is_ejected(TRAIL)) << ::testing::PrintToString(messages);
    const fs::path local = local_root() / CASES;
    EXPECT_EQ(read_file(local / "A\\B.MOV"), read_file(source(CASES, "A\\B.MOV")));
    EXPECT_EQ(read_file(local / "A" / "B.MOV"), read_file(source(CASES, "A/B.MOV")));
    EXPECT_EQ(read_file(local_root() / TRAIL / "C001.MOV"), read_file(source(TRAIL, "C001.MOV")));
}

}  // namespace
}  // namespace tavrel
