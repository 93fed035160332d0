// The rsync engine: its choice and prerequisites, and whole volumes copied by
// the real rsync against the capture-station double, through the system ssh
// client and through sshlib_rsh. The words of a run and the run itself have
// tests of their own (test_rsync_command, test_rsync_run).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/app_logger.hpp"
#include "core/platform/child_process.hpp"
#include "core/sync_engine/rsync_output_parser.hpp"
#include "core/sync_engine/ssh_helper_files.hpp"
#include "core/sync_engine/volume_copy.hpp"
#include "support/engine_fixture.hpp"
#include "support/login_config.hpp"
#include "support/run_program.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Platform;
using test::CardRig;
using test::TempDir;

// With a start position of 0, rfind can match at index 0 alone, so a prefix found later in the
// text does not count and the text is not scanned to its end.
bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// count_if returns a signed difference. The cast lets callers compare the result with unsigned
// literals such as 3u without mixing signs.
std::size_t count_starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return starts_with(l, prefix); }));
}

// Where `wanted` appear in `lines`, in that order; fails on the first missing.
void expect_in_order(const std::vector<std::string>& lines,
                     const std::vector<std::string>& wanted) {
    // `from` is a cursor: each search starts just after the previous match, so other lines may lie
    // between the wanted ones, and a text wanted twice needs two separate lines. The password test
    // relies on that with its two "pause 5000 ms" entries.
    auto from = lines.begin();
    for (const auto& line : wanted) {
        const auto found = std::find(from, lines.end(), line);
        // ASSERT_NE leaves this function on a miss, so the step to found + 1 below never goes past
        // end(). It does not leave the calling test, which runs on with the failure recorded.
        ASSERT_NE(found, lines.end()) << "missing (in this order): " << line;
        from = found + 1;
    }
}

// The last line that ends a volume ("Success: ..." or "Error: ..."); the
// service's own lines follow it.
std::string volume_end(const std::vector<std::string>& lines) {
    // The walk goes backwards, so when a log holds several volume ends the newest one wins. A log
    // without any gives an empty string, which then differs from whatever end the caller expects.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (starts_with(*it, "Success: ") || starts_with(*it, "Error: ")) return *it;
    }
    return {};
}

// The rsync children of this process that are still running.
std::vector<int> rsync_children() {
    // Reads the first four fields of each process's stat file: pid, name in brackets, state and
    // parent pid. Only direct children of the test program count, so an rsync that the station
    // double runs deeper in the process tree is not taken for the engine's own.
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string pid, comm, state;
        int parent = 0;
        try {
            std::ifstream in(entry.path() / "stat");
            // Entries of /proc that are not processes have no such file to read, so the extraction
            // fails and they are passed over. A name with a space shifts the fields: for "(a b) S
            // 1" the state becomes "b)" and "S" does not parse as the parent number, so that entry
            // is skipped too.
            if (!(in >> pid >> comm >> state >> parent)) continue;
        } catch (const std::ios_base::failure&) {
            continue;  // the process ended while it was read
        }
        // The brackets are part of the field, hence "(rsync)". State Z is a child that has ended
        // but has not been waited for yet, which is no longer running.
        if (parent == ::getpid() && comm == "(rsync)" && state != "Z") {
            found.push_back(std::stoi(pid));
        }
    }
    return found;
}

// A folder for PATH whose rsync cannot be started: its interpreter does not
// exist. The ssh beside it is never run.
struct UnstartableRsync {
    UnstartableRsync() {
        // Both rsync names are made so that a look-up by Linux rules and one by Windows rules with
        // PATHEXT each find a file. The owner's execute permission lets the look-up succeed, which
        // moves the failure to the start itself: the system then reports "No such file or
        // directory" for the absent interpreter.
        for (const char* name : {"rsync", "rsync.exe", "ssh"}) {
            test::write_file(bin / name, "#!/nonexistent/interpreter\n");
            fs::permissions(bin / name, fs::perms::owner_all);
        }
    }
    // Being a member with its own initialiser, the folder exists before the constructor body
    // writes into it, although it is declared below.
    TempDir bin{"tavrel-rsync-nobin"};
};

// HOME, the app folder and TMPDIR of the whole program, and the doubles.
const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);

// A function and not a constant, so that the home folder is asked for while a test runs and not
// during static initialisation.
fs::path app_dir() { return test::SharedDoubles::home() / "app"; }

// Password files and askpass scripts still in the helper folder, and rsh
// wrappers still in the temp folder.
std::vector<std::string> leftover_helpers() {
    // Returns bare file names, so a failing comparison shows what was left. The temp folder is
    // shared with other files and is filtered by prefix, while in the helper folder whatever is
    // found counts as left over.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        const auto name = entry.path().filename().string();
        if (starts_with(name, "tavrel_rsh_")) found.push_back(name);
    }
    // With an error code the iterator over a folder that does not exist is simply empty instead of
    // throwing. A test that never needed a password file therefore passes the check.
    std::error_code none_made;
    for (const auto& entry : fs::directory_iterator(default_ssh_helper_folder(), none_made)) {
        found.push_back(entry.path().filename().string());
    }
    return found;
}

std::string diagnostics_log() {
    std::ifstream in(get_log_file_path());
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// sshlib_rsh where the engine looks for it, for one scope.
struct SshlibRshInstalled {
    // Creating the link throws if the name is already taken, so two of these with the same name
    // cannot live at once. The destructor makes the name free for the next test.
    explicit SshlibRshInstalled(const std::string& name) : link(app_dir() / name) {
        fs::create_directories(app_dir());
        fs::create_symlink(test::built_program("sshlib_rsh"), link);
    }
    // Removing a symbolic link deletes the link itself and leaves the built program in place.
    ~SshlibRshInstalled() { fs::remove(link); }
    fs::path link;
};

// ---------------------------------------------------------------------------
// Pure rules

TEST(TransferEngineChoice, RsyncOnlyWhenTheEnvironmentAsksForIt) {
    // " RSYNC " shows that surrounding blanks and letter case do not matter, and "scp" that an
    // unknown word selects SFTP instead of being an error.
    const struct {
        std::optional<std::string> value;
        TransferEngine engine;
    } cases[] = {
        {std::nullopt, TransferEngine::Sftp}, {"rsync", TransferEngine::Rsync},
        {" RSYNC ", TransferEngine::Rsync},   {"sftp", TransferEngine::Sftp},
        {"scp", TransferEngine::Sftp},        {"", TransferEngine::Sftp},
    };
    for (const auto& c : cases) {
        test::ScopedEnv choice("TAVREL_TRANSFER_ENGINE", c.value);
        EXPECT_EQ(transfer_engine_from_environment(), c.engine) << c.value.value_or("<unset>");
    }
    EXPECT_EQ(SyncEngineOptions{}.transfer_engine, TransferEngine::Sftp);
}

// ---------------------------------------------------------------------------
// The engine's prerequisites, without a station

class RsyncEngine : public ::testing::Test {
protected:
    // Runs after each test of this fixture, also after one that failed, so a helper file is
    // reported by the test that left it and not by a later one.
    void TearDown() override {
        EXPECT_EQ(leftover_helpers(), std::vector<std::string>{}) << "helper files left behind";
    }

    test::EngineEvents events;
};

// The search path starts as an empty folder and gains one program per step, so each check differs
// from the one before by a single file. The order of the checks shows that rsync is looked for
// before ssh.
TEST_F(RsyncEngine, PrerequisitesFollowThePlatform) {
    TempDir bin{"tavrel-rsync-bin"};
    const auto add_program = [&](const std::string& name) {
        test::write_file(bin / name, "#!/bin/sh\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    // Activate & Scan answers with this same sentence whichever program is missing. The "Sync
    // skipped: " line in the log is what tells them apart, so the check returns both.
    const std::string refused =
        "Transfer prerequisites are missing: the SSH library is required for SFTP transfer.";
    // Whether Activate & Scan got past the check, and what the check said.
    const auto check = [&](Platform target) {
        // The events are shared by all six checks. Without clearing, an earlier "Sync skipped: "
        // line would be counted again.
        events.lines.clear();
        SyncEngineOptions options;
        options.platform = target;
        options.transfer_engine = TransferEngine::Rsync;
        SyncEngine e(events.callbacks(), options);
        // Nothing listens there: a run past the check fails at once.
        e.set_active_config(test::login_config("127.0.0.1:1", "op", "pw"));
        // Anything but the refusal counts as passed, including the failed connection that follows,
        // since the question is just whether the prerequisites were accepted.
        const bool passed = e.activate_and_scan().error != refused;
        std::vector<std::string> skipped;
        for (const auto& m : events.messages()) {
            if (starts_with(m, "Sync skipped: ")) skipped.push_back(m);
        }
        return std::pair{passed, skipped};
    };
    const std::string rsync_missing = "Sync skipped: rsync is not installed or not on PATH.";
    const std::string ssh_missing = "Sync skipped: ssh is not installed or not on PATH.";
    // PATH holds the test's folder and nothing else, so an rsync or ssh installed on this machine
    // cannot satisfy the check.
    test::ScopedEnv path("PATH", bin.path().string());
    test::ScopedEnv pathext("PATHEXT", ".exe");

    EXPECT_EQ(check(Platform::Linux), std::pair(false, std::vector{rsync_missing}));
    EXPECT_EQ(check(Platform::Windows), std::pair(false, std::vector{rsync_missing}));
    add_program("rsync");
    EXPECT_EQ(check(Platform::Linux), std::pair(false, std::vector{ssh_missing}));
    add_program("rsync.exe");
    // Windows reaches the station through sshlib_rsh: no ssh is needed.
    EXPECT_EQ(check(Platform::Windows), std::pair(true, std::vector<std::string>{}));
    add_program("ssh");
    EXPECT_EQ(check(Platform::Linux), std::pair(true, std::vector<std::string>{}));
    // Only a Mac looks in the Homebrew folders.
    EXPECT_EQ(std::getenv("PATH"), bin.path().string());
}

// ---------------------------------------------------------------------------
// Whole volumes against the station double

class RsyncStation : public test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The return leaves only this function, so a skip or a fatal failure in the base set-up
        // has to be looked for here before the options are changed.
        if (IsSkipped() || HasFatalFailure()) return;
        options.transfer_engine = TransferEngine::Rsync;
        options.platform = Platform::Linux;
        // Keeps tests that go through all three attempts short. The one that checks the length of
        // the pauses sets its own delay.
        options.retry_delay = 10ms;
    }

    void TearDown() override {
        if (!IsSkipped()) {
            // Looked at before the base class tears down its part, and not for a skipped test,
            // which ran no transfer.
            EXPECT_EQ(leftover_helpers(), std::vector<std::string>{}) << "helper files left behind";
        }
        EngineTest::TearDown();
    }

    // Changes a copy, so the right password stays available from config() for the listing that
    // must succeed.
    RuntimeConfig config_with_password(const std::string& password) const {
        RuntimeConfig changed = config();
        changed.ssh_password = password;
        return changed;
    }

    // Two files that must arrive and four that must not, with the unwanted ones both at the top
    // and inside DCIM so that the exclusions are tested at depth. The wanted bytes are 10 for the
    // photo and 3 << 20 = 3145728 for the clip; the size check in the service test depends on
    // both.
    void make_card(const std::string& volume) {
        const std::string root = "/Volumes/" + volume;
        station().create_volume(volume);
        station().create_file(root + "/DCIM/100CANON/IMG_0001.JPG", "jpeg bytes", 1700000000);
        station().create_random_file(root + "/PRIVATE/M4ROOT/CLIP/C0001.MP4", 3 << 20, 7,
                                     1700000100);
        station().create_file(root + "/.DS_Store", "finder");
        station().create_file(root + "/DCIM/._IMG_0001.JPG", "resource fork");
        station().create_file(root + "/.Spotlight-V100/store.db", "index");
        station().create_file(root + "/DCIM/.Trashes/501/old.JPG", "trash");
    }

    void expect_card_copied(const std::string& volume) {
        const fs::path dest = local_root() / volume;
        // Ejecting moves the card's folder on the double from Volumes to Ejected. Picking the root
        // by its state lets the same comparison serve before and after the eject.
        const std::string card =
            (station().is_ejected(volume) ? "/Ejected/" : "/Volumes/") + volume + "/";
        for (const char* rel : {"DCIM/100CANON/IMG_0001.JPG", "PRIVATE/M4ROOT/CLIP/C0001.MP4"}) {
            const fs::path copy = dest / rel;
            ASSERT_TRUE(fs::exists(copy)) << rel;
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on a
            // mismatch, and the clip is 3 MiB of random bytes.
            EXPECT_TRUE(test::read_file(copy) == test::read_file(station().host_path(card + rel)))
                << rel << " differs";
        }
        struct stat info {};
        ASSERT_EQ(::stat((dest / "DCIM/100CANON/IMG_0001.JPG").c_str(), &info), 0);
        // The photo was created on the card with this time, so the copy has to carry the card's
        // modification time and not the time of the transfer.
        EXPECT_EQ(info.st_mtime, 1700000000);
        for (const char* rel :
             {".DS_Store", "DCIM/._IMG_0001.JPG", ".Spotlight-V100", "DCIM/.Trashes"}) {
            EXPECT_FALSE(fs::exists(dest / rel)) << rel << " is excluded";
        }
    }

    // One cycle of the service with `cfg`; the session of its volume.
    std::optional<std::string> run_volume(SyncEngine& e, const RuntimeConfig& cfg) {
        e.set_active_config(cfg);
        run_cycle(e);
        // The double keeps all start requests of the test, so their count names the newest
        // session: after a second start the result is "sess-2". When no session was ever started
        // there is nothing to name and the result is empty.
        const auto started = server().requests("/api/session/start");
        if (started.empty()) return std::nullopt;
        return fmt::format("sess-{}", started.size());  // the double counts from 1
    }

    // The rsync runs alone, on the card the station listed with its own
    // password: a wrong one in `cfg` reaches rsync itself, which a service
    // cycle never lets happen (its listing fails first).
    std::optional<std::string> run_rsync_alone(CardRig& rig, const RuntimeConfig& cfg) {
        // A service cycle is not run here, so this function does its groundwork: it makes the
        // local folder, opens the session, and fills the job with the remote list, the reporter
        // and the start time.
        fs::create_directories(local_root() / "CARD");
        const auto reporter = get_saas_reporter(cfg);
        const auto session = reporter->session_start("CARD", std::nullopt, 1);
        VolumeJob job("CARD", local_root() / "CARD", cfg);
        // The listing logs in with config(), while the job and the transports below use `cfg`.
        // This split is what lets a wrong password get as far as rsync.
        job.remote_files = rig.link()
                               .station(config(), [](const std::string&) {})
                               .scan_remote_file_tree("CARD", {});
        job.reporter = reporter;
        job.session_id = session.value_or("");
        job.sync_start_iso = utc_now_iso();
        rig.card(std::move(job))->transfer(rig.transports(cfg), {});
        return session;
    }

    // Tests that change `options` do so before calling this, so that the engine is built with
    // their choice.
    std::unique_ptr<SyncEngine> engine() { return make_engine(); }

    std::vector<std::string> session_events(const std::string& id) const {
        const auto session = server().session(id);
        std::vector<std::string> names;
        for (const auto& name : session["events"]) names.push_back(name);
        return names;
    }
};

TEST_F(RsyncStation, ServiceCopiesEjectsAndReportsACardWithTheFolderSize) {
    make_card("CARD");
    // Already in the local folder, not on the card: part of the folder size.
    fs::create_directories(local_root() / "CARD");
    // The 1000 bytes make the reported folder size differ from the bytes transferred, so the size
    // check below can tell which of the two was sent.
    test::write_file(local_root() / "CARD" / "NOTES.txt", std::string(1000, 'n'));
    auto e = engine();
    e->start();
    // The service starts a wait once its cycle is over. Stopping only then keeps the stop from
    // interrupting the card.
    ASSERT_TRUE(events.wait_until([](const auto& ev) { return !ev.waits_started.empty(); }));
    e->stop();

    expect_card_copied("CARD");
    const auto messages = events.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Sync worker started (rsync engine).");
    expect_in_order(messages, {"Scanning remote file tree for CARD...", "Detected drive: CARD",
                               "Rsync attempt 1/3 for CARD...", "DCIM/100CANON/IMG_0001.JPG",
                               "Safe eject completed for CARD.",
                               "Success: CARD sync completed. Total size: 0.00 GB."});
    EXPECT_EQ(count_starting_with(messages, "Rsync attempt "), 1u);
    EXPECT_EQ(count_starting_with(messages, "Using advanced file comparison"), 0u);
    EXPECT_TRUE(station().is_ejected("CARD"));

    // Progress came from rsync's "%" and "to-chk=" between the set-up's 0
    // and the closing 100.
    const auto files = events.file_percent;
    EXPECT_GE(std::count(files.begin(), files.end(), 0.0), 2) << "set-up and rsync's 0%";
    const auto volume = events.total_percent;
    EXPECT_TRUE(
        std::any_of(volume.begin(), volume.end(), [](double p) { return p > 0 && p < 100; }));

    const auto sessions = server().requests("/api/session/start");
    ASSERT_EQ(sessions.size(), 1u);
    // at(0) throws when no completion was sent, which ends the test here. The order check further
    // down relies on such a request being present.
    const std::string session =
        server().requests("/api/session/complete").at(0).json()["session_id"];
    const auto reported = server().session(session);
    EXPECT_EQ(reported["status"], "Completed");
    EXPECT_EQ(session_events(session),
              (std::vector<std::string>{"detected", "start", "end", "eject"}));
    // rsync prints its total on the output stream, which does not count.
    // The card's bytes, taken before the manifest and the report joined the
    // folder.
    const auto cards = events.finished_cards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(reported["total_size_bytes"],
              folder_size(local_root() / "CARD") - folder_size(local_root() / "CARD" / "ascmhl") -
                  static_cast<std::int64_t>(fs::file_size(cards[0].report_path)));
    // 10 for the photo, 3145728 for the clip and 1000 for the notes give 3146738 bytes, about
    // 0.003 GB, which is why the success line reads 0.00 GB.
    EXPECT_EQ(reported["total_size_bytes"], 10 + (3 << 20) + 1000);
    EXPECT_FALSE(e->is_transfer_active());

    // The same per-file records as the SFTP transfer, sent before the card
    // is closed.
    std::vector<std::string> recorded;
    // lexically_relative compares path text without looking at the disk. Resolving links in the
    // card folder first keeps a temp folder reached through a link from yielding paths that begin
    // with "..".
    const fs::path card_folder = fs::weakly_canonical(local_root() / "CARD");
    for (const auto& request : server().requests("/api/session/log_file")) {
        const auto body = request.json();
        for (const auto& entry : body["entries"]) {
            recorded.push_back(entry["action"].get<std::string>() + " " +
                               fs::path(entry["target_path"].get<std::string>())
                                   .lexically_relative(card_folder)
                                   .generic_string());
        }
    }
    // Sorted because the check is about which files were recorded, not about the order in which
    // their records were sent.
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, (std::vector<std::string>{"COPY DCIM/100CANON/IMG_0001.JPG",
                                                  "COPY PRIVATE/M4ROOT/CLIP/C0001.MP4"}));
    const auto paths = request_paths(false);
    const auto last_record = std::find(paths.rbegin(), paths.rend(), "/api/session/log_file");
    const auto complete = std::find(paths.begin(), paths.end(), "/api/session/complete");
    ASSERT_NE(last_record, paths.rend());
    // Turns the reverse iterator into a forward index. With five requests and the last log_file at
    // index 3, rend() - last_record is 4 and less one is 3, which must lie before the index of the
    // completion. The assertion above rules out the not-found case, where the index would be -1.
    EXPECT_LT(paths.rend() - last_record - 1, complete - paths.begin());

    const std::string log = diagnostics_log();
    EXPECT_NE(log.find("[DEBUG] [rsync:out] DCIM/100CANON/IMG_0001.JPG"), std::string::npos);
    // The expected text stops at the first exclusion, so the rest of the exclusion list and the
    // paths are not fixed by this check.
    EXPECT_NE(log.find("[DEBUG] [rsync] Rsync command: rsync -avz --partial-dir=.tavrel-partial "
                       "--progress --ignore-existing --copy-links --no-owner --no-group --no-perms "
                       "--exclude "
                       ".Spotlight-V100"),
              std::string::npos);
    // The two finds above show that the log was really read and holds the run's lines, which gives
    // this absence its meaning.
    EXPECT_EQ(log.find(station().password()), std::string::npos) << "the password never shows";
}

TEST_F(RsyncStation, RsyncThatCannotStartFailsEveryAttemptAndTheSession) {
    UnstartableRsync unstartable;
    make_card("CARD");
    auto e = engine();
    std::optional<std::string> session;
    {
        // PATH is changed for the cycle alone and the folder outlives that scope, so the look-up
        // finds the broken rsync at each of the three attempts.
        test::ScopedEnv path("PATH", unstartable.bin.path().string());
        session = run_volume(*e, config());
    }
    const std::string error = "rsync: No such file or directory";
    const auto messages = events.messages();
    EXPECT_EQ(count_starting_with(messages, "Rsync attempt "), 3u);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Rsync error: " + error), 3);
    EXPECT_EQ(volume_end(messages), "Error: Sync failed for CARD. Reason: " + error);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(server().session(*session)["status"], "Failed");
    // A start that fails is worded "Rsync exception after 3 attempts: ...", unlike a run that ends
    // with a bad status, which the session stores as "... after 3/3 attempts". The log line gives
    // the bare reason.
    EXPECT_EQ(server().session(*session)["error"], "Rsync exception after 3 attempts: " + error);
    EXPECT_FALSE(e->is_transfer_active());
    EXPECT_FALSE(station().is_ejected("CARD"));
}

TEST_F(RsyncStation, VolumeNamesReachTheStationAsPlainPaths) {
    // The first name would end a shell command and begin another, the second uses both forms of
    // command substitution. A shell that interpreted them would leave files called owned, owned2
    // or owned3.
    for (const std::string volume : {"x; touch owned", "y$(touch owned2)`touch owned3`"}) {
        SCOPED_TRACE(volume);
        station().create_volume(volume);
        station().create_file("/Volumes/" + volume + "/DCIM/A.JPG", "plain path", 1700000000);
        // Cleared for each name, so the volume end read below belongs to this round.
        events.lines.clear();
        auto e = engine();
        run_volume(*e, config());
        EXPECT_EQ(test::read_file(local_root() / volume / "DCIM" / "A.JPG"), "plain path");
        EXPECT_EQ(volume_end(events.messages()),
                  fmt::format("Success: {} sync completed. Total size: 0.00 GB.", volume));
        // One prefix covers all three possible files. The volume folders begin with x and y, so
        // they do not match it themselves, and the search goes through the whole station because a
        // command could run in any folder.
        for (const auto& entry : fs::recursive_directory_iterator(station().root())) {
            EXPECT_FALSE(starts_with(entry.path().filename().string(), "owned"))
                << "the volume name ran a command: " << entry.path();
        }
    }
}

TEST_F(RsyncStation, WrongPasswordFailsThreeAttemptsFiveSecondsApart) {
    make_card("CARD");
    // The pauses are taken, not waited; each goes in among the log lines.
    options.retry_delay = std::chrono::seconds(NETWORK_RETRY_DELAY_SEC);
    // The engine calls this in place of sleeping. The made-up time stamp gives the line the same
    // form as the other log lines, so that the messages compared below read just "pause 5000 ms".
    options.retry_pause = [log = events.callbacks().on_log](std::chrono::milliseconds delay) {
        log(fmt::format("[--:--:--] pause {} ms", delay.count()));
    };
    auto rig = make_rig();
    const auto session = run_rsync_alone(*rig, config_with_password("not the password"));

    const auto messages = events.messages();
    std::vector<std::string> failures;
    for (const auto& m : messages) {
        if (starts_with(m, "rsync exited with code ")) failures.push_back(m);
    }
    ASSERT_EQ(failures.size(), 3u);
    // The exit code may differ from one attempt to the next, so the volume's end and the session
    // are compared with the last attempt's own line instead of a fixed text.
    const std::string last_error = failures.back();
    // rsync reports the closed connection as a protocol error (12) or passes
    // on ssh's own status (255), depending on which it notices first.
    EXPECT_TRUE(starts_with(last_error, "rsync exited with code 255. ") ||
                starts_with(last_error, "rsync exited with code 12. "))
        << last_error;
    EXPECT_EQ(count_starting_with(messages,
                                  "Rsync: " + station().user() + "@127.0.0.1: Permission denied"),
              3u)
        << fmt::format("{}", fmt::join(messages, "\n"));
    expect_in_order(messages, {"Rsync attempt 1/3 for CARD...", "pause 5000 ms",
                               "Rsync attempt 2/3 for CARD...", "pause 5000 ms",
                               "Rsync attempt 3/3 for CARD...",
                               "Error: Sync failed for CARD. Reason: " + last_error});
    EXPECT_EQ(volume_end(messages), "Error: Sync failed for CARD. Reason: " + last_error);

    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(server().session(*session)["status"], "Failed");
    EXPECT_EQ(server().session(*session)["error"], last_error + " after 3/3 attempts");
    // "detected" is absent because run_rsync_alone opens the session itself and skips the
    // service's detection of the card.
    EXPECT_EQ(session_events(*session), std::vector<std::string>{"start"});
    EXPECT_FALSE(station().is_ejected("CARD"));
}

TEST_F(RsyncStation, StopDuringARunTerminatesTheChildAndInterruptsTheVolume) {
    make_card("CARD");
    // Once the card is scanned, the station's rsync waits before it starts.
    SyncCallbacks callbacks = events.callbacks();
    // The delay is set before the line is recorded, and by then the scan's commands are done. Set
    // from the start of the test, it would hold up the listing as well.
    callbacks.on_log = [&, record = callbacks.on_log](const std::string& line) {
        if (line.ends_with("] Detected drive: CARD")) station().set_command_delay(60s);
        record(line);
    };
    auto e = make_engine(callbacks);
    e->start();
    ASSERT_TRUE(events.wait_for_line("Rsync attempt 1/3 for CARD..."));
    // The attempt is logged before the child can be seen in /proc, hence the polling: 1200 rounds
    // of 50 ms allow up to 60 seconds and end early once the child shows.
    for (int i = 0; i < 1200 && rsync_children().empty(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(rsync_children().empty()) << "rsync never started";
    const auto asked = std::chrono::steady_clock::now();
    e->stop();
    // The limit lies well below the 60 seconds the station holds its command back, so a stop that
    // waited for rsync to end by itself would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s)
        << "stop does not wait out the station";

    // Nothing is polled this time: the child has to be gone by the time stop() returns.
    EXPECT_TRUE(rsync_children().empty());
    const auto messages = events.messages();
    EXPECT_EQ(count_starting_with(messages, "Rsync attempt "), 1u);
    // The child the stop ended is the stop, not a failure of the attempt.
    EXPECT_EQ(count_starting_with(messages, "rsync exited with code "), 0u);
    expect_in_order(messages, {"Rsync attempt 1/3 for CARD...", "Sync interrupted for CARD."});
    const std::string session = server().requests("/api/session/fail").at(0).json()["session_id"];
    EXPECT_EQ(server().session(session)["status"], "Failed");
    EXPECT_EQ(server().session(session)["error"], "Sync interrupted by user.");
    EXPECT_FALSE(station().is_ejected("CARD"));
    EXPECT_FALSE(e->is_transfer_active());
    station().kill_sessions();  // the station's rsync still waits
}

TEST_F(RsyncStation, SshlibRshTransportCopiesTheSameCard) {
    // The Windows road on this machine: no askpass, the rsh wrapper starts
    // sshlib_rsh, which takes the password file and the known-hosts store
    // from the environment.
    SshlibRshInstalled installed("sshlib_rsh.exe");
    make_card("CARD");
    options.platform = Platform::Windows;
    // What a Windows look-up finds is rsync.exe; what starts is rsync. Both
    // are this machine's rsync, alone on the search path.
    TempDir bin{"tavrel-rsync-exe"};
    // Looked up before PATH is replaced further down; afterwards the search would see only the
    // test's folder.
    const auto rsync = platform::find_program("rsync", Platform::Linux);
    ASSERT_TRUE(rsync.has_value());
    fs::create_symlink(*rsync, bin / "rsync.exe");
    fs::create_symlink(*rsync, bin / "rsync");
    test::ScopedEnv path("PATH", bin.path().string());
    test::ScopedEnv pathext("PATHEXT", ".exe");
    auto e = engine();
    const auto session = run_volume(*e, config());

    expect_card_copied("CARD");
    const auto messages = events.messages();
    expect_in_order(messages,
                    {"Using rsync with the SSH-library transport (sshlib_rsh) on Windows.",
                     "Rsync attempt 1/3 for CARD...", "DCIM/100CANON/IMG_0001.JPG",
                     "Success: CARD sync completed. Total size: 0.00 GB."});
    EXPECT_EQ(server().session(*session)["status"], "Completed");
    const std::string log = diagnostics_log();
    // rsync is given the resolved folder with a closing slash, and the log shows both forms.
    // canonical() needs the folder to exist, which holds once the card is copied.
    EXPECT_NE(
        log.find("[DEBUG] [rsync] Rsync local path mapping: " + (local_root() / "CARD").string() +
                 " -> " + fs::canonical(local_root() / "CARD").string() + "/"),
        std::string::npos);
    // Written by the transport itself, so this proves that the copy went through sshlib_rsh and
    // not through the system's ssh.
    EXPECT_NE(log.find("[sshlib_rsh] Connecting to " + station().user() + "@127.0.0.1:"),
              std::string::npos);
}

TEST_F(RsyncStation, SshlibRshWithAWrongPasswordFailsAndWindowsFallsBackToSftp) {
    SshlibRshInstalled installed("sshlib_rsh.exe");
    make_card("CARD");
    options.platform = Platform::Windows;
    auto rig = make_rig();
    const auto session = run_rsync_alone(*rig, config_with_password("not the password"));
    const auto messages = events.messages();
    std::vector<std::string> failures;
    for (const auto& m : messages) {
        if (starts_with(m, "rsync exited with code ")) failures.push_back(m);
    }
    ASSERT_EQ(failures.size(), 3u);
    // The text ends at the colon before the port, which is left out of the comparison. A count of
    // three means that each attempt passed the refusal on.
    EXPECT_EQ(count_starting_with(messages, "Rsync: sshlib_rsh: Permission denied (password) for " +
                                                station().user() + "@127.0.0.1:"),
              3u);
    // The SFTP transfer then meets the same refusal, without the session.
    expect_in_order(messages, {failures.back(),
                               "Rsync failed for CARD; falling back to slower SFTP transfer...",
                               "SFTP attempt 1/3 for CARD...", "SFTP attempt 3/3 for CARD..."});
    EXPECT_EQ(server().session(*session)["status"], "Failed");
    // The session keeps rsync's error although the SFTP attempts came later and failed as well.
    EXPECT_EQ(server().session(*session)["error"], failures.back() + " after 3/3 attempts");
    EXPECT_FALSE(station().is_ejected("CARD"));
}

TEST_F(RsyncStation, WindowsFallbackCopiesAndEjectsWithoutFurtherReports) {
    make_card("CARD");
    options.platform = Platform::Windows;
    auto e = engine();
    UnstartableRsync unstartable;
    {
        // Covers the whole cycle, fallback included, which shows that the SFTP transfer does not
        // need a working rsync on the path.
        test::ScopedEnv path("PATH", unstartable.bin.path().string());
        test::ScopedEnv pathext("PATHEXT", ".exe");
        run_volume(*e, config());
    }
    expect_card_copied("CARD");
    const auto messages = events.messages();
    expect_in_order(
        messages, {"Detected drive: CARD",
                   "Using rsync with the SSH-library transport (sshlib_rsh) on Windows.",
                   "Rsync attempt 1/3 for CARD...", "Rsync error: rsync: No such file or directory",
                   "Rsync attempt 3/3 for CARD...",
                   "Rsync failed for CARD; falling back to slower SFTP transfer...",
                   "SFTP attempt 1/3 for CARD...", "Safe eject completed for CARD.",
                   "Success: CARD sync completed. Total size: 0.00 GB."});
    EXPECT_TRUE(station().is_ejected("CARD"));

    const std::string session = server().requests("/api/session/fail").at(0).json()["session_id"];
    // The session was closed as failed when rsync gave up, and it stays so although the card is
    // then copied and ejected.
    EXPECT_EQ(server().session(session)["error"],
              "Rsync exception after 3 attempts: rsync: No such file or directory");
    // No "end" or "eject" follows, unlike in the service test where rsync itself succeeded: the
    // fallback's copy and eject appear in the log but are not sent to the session.
    EXPECT_EQ(session_events(session), (std::vector<std::string>{"detected", "start"}));
    EXPECT_EQ(server().requests("/api/session/complete").size(), 0u);
    EXPECT_EQ(server().requests("/api/session/log_file").size(), 0u);
    EXPECT_FALSE(e->is_transfer_active());
}

}  // namespace
}  // namespace tavrel
