// Cards that are not quite what a plain copy expects, through both
// transfers against the capture-station double: names the local disk
// refuses, links, files that change size after the scan, local files that
// differ, a stop in the middle of a file, profile fields that look like
// command options.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/errors.hpp"
#include "core/mhl/history.hpp"
#include "core/sftp/openssh.hpp"
#include "support/engine_fixture.hpp"
#include "support/exfat_drive.hpp"
#include "support/run_program.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EngineTest;
using test::read_file;

// Registers the shared doubles while globals are initialised, so they are set up once before the
// first test and torn down after the last. GoogleTest takes ownership of the object; the pointer
// exists only to give the call a place at namespace scope and must not be deleted.
const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);

// Base modification time in Unix seconds. Tests add small offsets to give their files different
// times.
constexpr std::int64_t T0 = 1700000000;
constexpr const char* VOLUME = "CARD";

std::string card(const std::string& relative) {
    return fmt::format("/Volumes/{}/{}", VOLUME, relative);
}

// Matches a whole line, so the wording and punctuation of a message are part of what the tests
// fix.
bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

std::size_t lines_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so the engine is
// turned into a plain word for the test's full name.
std::string engine_name(const ::testing::TestParamInfo<TransferEngine>& info) {
    return info.param == TransferEngine::Sftp ? "Sftp" : "Rsync";
}

// Each behaviour, once per transfer.
class CardQuirks : public EngineTest, public ::testing::WithParamInterface<TransferEngine> {
protected:
    // A skip or fatal failure in the base setup only returns from that function, so it has to be
    // looked for here. Going on regardless would use a station that may not be running.
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        options.transfer_engine = GetParam();
        // Short enough that a repeated attempt costs the test almost no time.
        options.retry_delay = 10ms;
        station().create_volume(VOLUME);
    }

    // A card file as it lies on this machine, mounted or ejected.
    fs::path source(const std::string& relative) const {
        const fs::path mounted = station().host_path(card(relative));
        if (fs::exists(mounted)) return mounted;
        // Ejecting moves the volume's folder here, so after a successful sync this is the path
        // that is used.
        return station().root() / "Ejected" / VOLUME / relative;
    }

    // One cycle of the service, copying into `local_root`.
    void sync_volume(SyncEngine& engine, const fs::path& root) {
        // Changes a copy of the configuration, which lets a test send the card to another drive
        // while everything else stays as the fixture set it.
        RuntimeConfig cfg = config();
        cfg.local_target_folder = root.string();
        engine.set_active_config(cfg);
        run_cycle(engine);
    }
};

INSTANTIATE_TEST_SUITE_P(BothTransfers, CardQuirks,
                         ::testing::Values(TransferEngine::Sftp, TransferEngine::Rsync),
                         engine_name);

TEST_P(CardQuirks, LinkToAFileAndAFileThatGrowsAfterTheScanAreCopiedAndTheCardEjected) {
    station().create_random_file(card("CLIP/A001.MOV"), 300000, 1, T0);
    // The target is relative to the link's own folder, so it resolves to CLIP/A001.MOV on the
    // card.
    station().create_symlink("A001.MOV", card("CLIP/LINK.MOV"));
    station().create_random_file(card("CLIP/GROW.MOV"), 100000, 2, T0 + 1);
    // Once the scan has listed the card, the growing file gains a tail.
    SyncCallbacks callbacks = events.callbacks();
    // The capture copies the recording callback before the assignment replaces it. Without that
    // copy the lines would no longer reach events, and the checks below would find nothing.
    callbacks.on_log = [&, record = callbacks.on_log](const std::string& line) {
        if (line.ends_with("] Detected drive: CARD")) {
            // The stream is a temporary and closes at the end of the statement, so the tail is in
            // the file before the line is passed on. The scan listed 100000 bytes; the copy must
            // have 105000.
            std::ofstream(station().host_path(card("CLIP/GROW.MOV")), std::ios::app)
                << std::string(5000, 'g');
        }
        record(line);
    };
    auto engine = make_engine(callbacks);
    sync_volume(*engine, local_root());

    const auto messages = events.messages();
    // The eject shows that the sync counted the card as complete in spite of the size that no
    // longer matches the listing.
    EXPECT_TRUE(station().is_ejected(VOLUME)) << ::testing::PrintToString(messages);
    const fs::path local = local_root() / VOLUME / "CLIP";
    // The local entry must be a regular file with the target's bytes, not a link.
    EXPECT_FALSE(fs::is_symlink(local / "LINK.MOV"));
    EXPECT_EQ(read_file(local / "LINK.MOV"), read_file(source("CLIP/A001.MOV")));
    EXPECT_EQ(read_file(local / "GROW.MOV"), read_file(source("CLIP/GROW.MOV")));
    EXPECT_EQ(fs::file_size(local / "GROW.MOV"), 105000u);
    // The message about the changed size is expected of the SFTP transfer alone; for rsync the
    // copied bytes above are the whole check.
    if (GetParam() == TransferEngine::Sftp) {
        EXPECT_TRUE(has_line(messages,
                             "CLIP/GROW.MOV changed size since the scan: copied 105000 bytes, "
                             "listed 100000."))
            << ::testing::PrintToString(messages);
    }
}

TEST_P(CardQuirks, DifferingLocalFileIsKeptAndTheCardsVersionStoredBeside) {
    station().create_random_file(card("DCIM/A001.MOV"), 200000, 3, T0);
    const fs::path local = local_root() / VOLUME / "DCIM";
    fs::create_directories(local);
    // Same name as the card's file but other content and length, so neither file can stand for the
    // other.
    test::write_file(local / "A001.MOV", "an older take, not on the card");
    auto engine = make_engine();
    sync_volume(*engine, local_root());

    EXPECT_EQ(read_file(local / "A001.MOV"), "an older take, not on the card");
    // The number goes before the extension: A001.MOV becomes A001_1.MOV.
    EXPECT_EQ(read_file(local / "A001_1.MOV"), read_file(source("DCIM/A001.MOV")));
    EXPECT_TRUE(has_line(events.messages(), "Renaming and copying DCIM/A001_1.MOV..."));
    EXPECT_TRUE(station().is_ejected(VOLUME));

    // The manifest holds the bytes where they were stored, and only those.
    const mhl::History history = mhl::History::load(local_root() / VOLUME);
    const mhl::FileHash* beside = history.find("DCIM/A001_1.MOV");
    ASSERT_NE(beside, nullptr);
    // The checksum comes from a separate program, so the manifest is not compared with the
    // engine's own hashing. A 128-bit value prints as 32 hex digits at the start of the line,
    // before the file name.
    const auto xxhsum = test::run_program("xxhsum", {"-H2", (local / "A001_1.MOV").string()});
    ASSERT_EQ(xxhsum.exit_code, 0) << xxhsum.err;
    EXPECT_EQ(beside->xxh128, xxhsum.out.substr(0, 32));
    // The older local file did not come from the card, so it must not be listed as if it had.
    EXPECT_EQ(history.find("DCIM/A001.MOV"), nullptr);
}

// Over the OpenSSH client, whose read follows the file to the end the
// station gives: a read cut short of a file that the station then holds whole
// fails the attempt, and the next attempt copies all of it.
class OpenSshCard : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string why;
        // Without a usable client this path cannot be tested, and the skip message says why.
        if (!sftp::usable_openssh_client(&why)) GTEST_SKIP() << "no usable OpenSSH client: " << why;
        options.transfer_engine = TransferEngine::Sftp;
        options.retry_delay = 10ms;
        station().create_volume(VOLUME);
    }
};

TEST_F(OpenSshCard, AReadCutShortOfAFileTheStationHoldsWholeIsCopiedAgain) {
    station().create_random_file(card("CLIP/A001.MOV"), 100000, 4, T0);
    station().create_random_file(card("CLIP/A002.MOV"), 300000, 5, T0 + 1);
    const fs::path first = station().host_path(card("CLIP/A001.MOV"));
    // Kept before the file is cut, both to restore it and to compare the final copy.
    const std::string whole = read_file(first);
    // After the scan the first file loses its second half; once its read is
    // over (the next file begins) it is whole again.
    SyncCallbacks callbacks = events.callbacks();
    // Limits the restoring to one time, since a second attempt can log the same line for A002
    // again.
    bool restored = false;
    callbacks.on_log = [&, record = callbacks.on_log](const std::string& line) {
        // The listing already says 100000 bytes at this point, so the read that follows ends
        // early, at 50000.
        if (line.ends_with("] Detected drive: CARD")) fs::resize_file(first, 50000);
        if (!restored && line.ends_with("] Transferring CLIP/A002.MOV...")) {
            test::write_file(first, whole);
            restored = true;
        }
        record(line);
    };
    auto engine = make_engine(callbacks);
    run_cycle(*engine);

    const auto messages = events.messages();
    // The station holds the full 100000 bytes again when the copy is judged, so the 50000 received
    // count as a failed read. The engine must not accept them as the new size of a file that
    // changed.
    EXPECT_TRUE(has_line(messages,
                         "SFTP error: Incomplete copy of /Volumes/CARD/CLIP/A001.MOV: "
                         "received 50000 of its 100000 bytes."))
        << ::testing::PrintToString(messages);
    // Comparing inside EXPECT_TRUE keeps a failure from printing 100000 bytes of binary data.
    EXPECT_TRUE(read_file(local_file(VOLUME, "CLIP/A001.MOV")) == whole);
    EXPECT_TRUE(station().is_ejected(VOLUME));
}

TEST_P(CardQuirks, NamesAnExfatDriveRefusesAreStoredUnderTheNamesTheLogGives) {
    if (const auto why = test::ExfatDrive::unavailable_reason()) GTEST_SKIP() << *why;
    test::ExfatDrive drive;
    // exFAT allows neither a question mark nor a colon in a name. The third file has an ordinary
    // name and must keep it.
    station().create_random_file(card("Clip?01.MOV"), 150000, 4, T0);
    station().create_random_file(card("DCIM/Take:2.MOV"), 160000, 5, T0 + 1);
    station().create_random_file(card("DCIM/A001.MOV"), 170000, 6, T0 + 2);
    const fs::path local = drive.root() / VOLUME;
    {
        // The inner scope destroys this engine before the second run creates its own, so the later
        // result cannot come from names remembered in the object.
        auto engine = make_engine();
        sync_volume(*engine, drive.root());
    }
    const auto messages = events.messages();
    EXPECT_TRUE(station().is_ejected(VOLUME)) << ::testing::PrintToString(messages);
    // The refused character becomes an underscore, and a tilde with eight hex digits goes before
    // the extension. In the next message the folder part stays as it was.
    EXPECT_TRUE(has_line(messages,
                         "Stored Clip?01.MOV as Clip_01~d5f3156b.MOV: the local file system "
                         "cannot hold the card's name."));
    EXPECT_TRUE(has_line(messages,
                         "Stored DCIM/Take:2.MOV as DCIM/Take_2~4531c7ae.MOV: the local file "
                         "system cannot hold the card's name."))
        << ::testing::PrintToString(messages);
    EXPECT_EQ(read_file(local / "Clip_01~d5f3156b.MOV"), read_file(source("Clip?01.MOV")));
    EXPECT_EQ(read_file(local / "DCIM/A001.MOV"), read_file(source("DCIM/A001.MOV")));
    auto stored = files_below(local);
    // Directory order is not fixed, so the list is sorted first. Comparing all of it also rules
    // out leftover temporary files and second copies.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"Clip_01~d5f3156b.MOV", "DCIM/A001.MOV",
                                                "DCIM/Take_2~4531c7ae.MOV"}));

    // The next scan finds every file under the name it was stored under.
    fs::rename(station().root() / "Ejected" / VOLUME, station().root() / "Volumes" / VOLUME);
    events.lines.clear();
    {
        auto engine = make_engine();
        sync_volume(*engine, drive.root());
    }
    EXPECT_TRUE(station().is_ejected(VOLUME));
    auto again = files_below(local);
    std::sort(again.begin(), again.end());
    // Had the second run missed the link between card name and stored name, it would have added
    // files beside the first ones.
    EXPECT_EQ(again, stored);
}

// ---------------------------------------------------------------------------
// rsync alone

class RsyncCard : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        options.transfer_engine = TransferEngine::Rsync;
        options.retry_delay = 10ms;
        station().create_volume(VOLUME);
    }
};

TEST_F(RsyncCard, AStoppedRunLeavesNoPartialFileUnderARealName) {
    station().create_random_file(card("DCIM/DONE.JPG"), 1000, 7, T0);
    // 256 times 1024 times 1024, or 268435456 bytes: large enough to give the test time to stop
    // rsync in the middle.
    station().create_random_file(card("PRIVATE/M4ROOT/CLIP/C0001.MP4"), 256ull << 20, 8, T0 + 1);
    auto engine = make_engine();
    engine->start();
    // Stop as soon as rsync has begun writing the large clip.
    const fs::path clip_folder = local_root() / VOLUME / "PRIVATE/M4ROOT/CLIP";
    bool writing = false;
    // Looks every 10 ms, 6000 times at most, so it gives up after about a minute.
    for (int i = 0; i < 6000 && !writing; ++i) {
        std::this_thread::sleep_for(10ms);
        // With an error code, a folder that does not exist yet gives an empty range instead of an
        // exception.
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(clip_folder, ignored)) {
            // Hidden files count too, because rsync writes to a temporary dotted name until the
            // file is complete.
            if (entry.is_regular_file(ignored) && entry.file_size(ignored) > 0) writing = true;
        }
    }
    ASSERT_TRUE(writing) << "rsync never began the clip";
    engine->stop();

    // Part of the card is still uncopied, so it has to stay mounted.
    EXPECT_FALSE(station().is_ejected(VOLUME));
    for (const auto& file : files_below(local_root() / VOLUME)) {
        // A path is hidden if any part of it begins with a dot, either the first one or one after
        // a slash.
        const bool hidden = file.find("/.") != std::string::npos || file.starts_with(".");
        EXPECT_TRUE(hidden || file == "DCIM/DONE.JPG") << file << " is a partial file";
    }
    EXPECT_FALSE(fs::exists(clip_folder / "C0001.MP4"));
}

// ---------------------------------------------------------------------------
// Profile fields and the interval

class ServiceSafety : public EngineTest, public ::testing::WithParamInterface<TransferEngine> {
protected:
    // Creates no volume, unlike the other fixtures here; a test that needs one makes it itself.
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        options.transfer_engine = GetParam();
        options.retry_delay = 10ms;
    }
};

INSTANTIATE_TEST_SUITE_P(BothTransfers, ServiceSafety,
                         ::testing::Values(TransferEngine::Sftp, TransferEngine::Rsync),
                         engine_name);

// Runs the test's commands in a folder of its own, where a program started by
// an option smuggled into a profile field would leave its file.
struct InFolder {
    // The old folder is saved in the initialiser, before the body changes it. The current folder
    // belongs to the whole process, so the destructor has to put it back.
    explicit InFolder(const fs::path& folder) : before(fs::current_path()) {
        fs::current_path(folder);
    }
    ~InFolder() { fs::current_path(before); }
    fs::path before;
};

TEST_P(ServiceSafety, AUserNameThatIsAnOptionRunsNothing) {
    station().create_volume(VOLUME);
    station().create_file(card("A001.MOV"), "take", T0);
    test::TempDir folder;
    // Declared after the temporary folder, so it is destroyed first and the process has left the
    // folder before that is removed.
    const InFolder here(folder.path());
    RuntimeConfig hostile = config();
    // If ssh took this for an option, it would run the command through a shell and leave a file
    // named "owned" in the current folder.
    hostile.ssh_username = "-oProxyCommand=touch owned";
    auto engine = make_engine();
    engine->set_active_config(hostile);
    engine->start();
    // The wait between cycles begins after the first cycle, so by now the service has dealt with
    // the profile once.
    ASSERT_TRUE(events.wait_until([](const auto& e) { return !e.waits_started.empty(); }));
    engine->stop();
    // The scan and the manual eject are called directly as well, because they reach the station
    // without the service loop.
    engine->activate_and_scan();
    engine->manual_eject_volume(VOLUME);
    // Nor through the system ssh client.
    SyncEngineOptions system_ssh = options;
    system_ssh.force_system_ssh = true;
    SyncEngine through_ssh(events.callbacks(), system_ssh);
    through_ssh.set_active_config(hostile);
    EXPECT_EQ(through_ssh.activate_and_scan().error, "'ssh_username' must not begin with \"-\".");
    EXPECT_FALSE(through_ssh.manual_eject_volume(VOLUME).success);

    EXPECT_FALSE(fs::exists(folder / "owned"));
    // The folder must be empty altogether, which also covers a file made under some other name.
    EXPECT_TRUE(fs::is_empty(folder.path()));
    EXPECT_TRUE(
        has_line(events.messages(), "Sync skipped: 'ssh_username' must not begin with \"-\"."));
    EXPECT_FALSE(station().is_ejected(VOLUME));
}

TEST_P(ServiceSafety, AnIntervalBeyondAWeekWaitsAWeekAfterAWarning) {
    RuntimeConfig config_ = config();
    // The largest 32-bit signed integer; turning it into seconds in that type would overflow.
    config_.check_interval_mins = 2147483647;
    auto engine = make_engine();
    engine->set_active_config(config_);
    engine->start();
    ASSERT_TRUE(events.wait_until([](const auto& e) { return !e.waits_started.empty(); }));
    // A wait that ended at once would start the next cycle right away.
    std::this_thread::sleep_for(2s);
    engine->stop();
    const auto messages = events.messages();
    // Exactly one line means that the wait was still running after two seconds. A wait cut short
    // by overflow would have started another cycle and logged a second one.
    EXPECT_EQ(lines_starting(messages, "Waiting "), 1u);
    EXPECT_TRUE(has_line(messages, "Waiting 10080 minute(s) before the next drive scan..."));
    EXPECT_TRUE(has_line(messages,
                         "Warning: check_interval_mins of 2147483647 minutes is longer than a "
                         "week; the next drive scan comes after 10080 minutes."));
    // 7 days of 24 hours of 60 minutes make 10080, and the callback must receive the limited
    // value, not the configured one.
    EXPECT_EQ(events.waits_started, std::vector<int>{10080});
}

}  // namespace
}  // namespace tavrel
