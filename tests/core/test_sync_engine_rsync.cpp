// The rsync engine: its pure rules (command words, paths, parsing), its runs
// of a child with two stream readers, and whole volumes copied by the real
// rsync against the capture-station double, through the system ssh client
// and through sshlib_rsh.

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
#include "support/engine_fixture.hpp"
#include "support/run_program.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Platform;
using test::SyncEngineProbe;
using test::TempDir;

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::size_t count_starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return starts_with(l, prefix); }));
}

// Where `wanted` appear in `lines`, in that order; fails on the first missing.
void expect_in_order(const std::vector<std::string>& lines,
                     const std::vector<std::string>& wanted) {
    auto from = lines.begin();
    for (const auto& line : wanted) {
        const auto found = std::find(from, lines.end(), line);
        ASSERT_NE(found, lines.end()) << "missing (in this order): " << line;
        from = found + 1;
    }
}

// HOME, the app folder and TMPDIR of the whole program, and the doubles.
const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);

fs::path app_dir() { return test::SharedDoubles::home() / "app"; }

// Password files, askpass scripts and rsh wrappers still in the temp folder.
std::vector<std::string> leftover_helpers() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        const auto name = entry.path().filename().string();
        if (starts_with(name, "quillon_") || starts_with(name, "tavrel_rsh_")) {
            found.push_back(name);
        }
    }
    return found;
}

std::string diagnostics_log() {
    std::ifstream in(get_log_file_path());
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// sshlib_rsh where the engine looks for it, for one scope.
struct SshlibRshInstalled {
    explicit SshlibRshInstalled(const std::string& name) : link(app_dir() / name) {
        fs::create_directories(app_dir());
        fs::create_symlink(test::built_program("sshlib_rsh"), link);
    }
    ~SshlibRshInstalled() { fs::remove(link); }
    fs::path link;
};

// ---------------------------------------------------------------------------
// Pure rules

TEST(RsyncSearchPath, BrewFoldersGoInFrontOnceAndOnlyWhenTheyExist) {
    const struct {
        std::string path;
        std::vector<std::string> existing;
        std::string new_path;
        std::vector<std::string> taken;
    } cases[] = {
        {"/usr/bin:/bin",
         {"/opt/homebrew/bin", "/usr/local/bin"},
         "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
         {"/opt/homebrew/bin", "/usr/local/bin"}},
        {"/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
         {"/opt/homebrew/bin", "/usr/local/bin"},
         "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
         {}},
        {"/usr/bin:/usr/local/bin",
         {"/opt/homebrew/bin", "/usr/local/bin"},
         "/opt/homebrew/bin:/usr/bin:/usr/local/bin",
         {"/opt/homebrew/bin"}},
        {"/usr/bin:/bin", {"/usr/local/bin"}, "/usr/local/bin:/usr/bin:/bin", {"/usr/local/bin"}},
        {"/usr/bin:/bin", {}, "/usr/bin:/bin", {}},
        {"", {"/usr/local/bin"}, "/usr/local/bin", {"/usr/local/bin"}},
        {"/usr/bin:", {"/usr/local/bin"}, "/usr/local/bin:/usr/bin:", {"/usr/local/bin"}},
    };
    for (const auto& c : cases) {
        const auto [path, taken] = SyncEngineProbe::_search_path_with(
            c.path, MACOS_BREW_BIN_PATHS, [&](const std::string& d) {
                return std::find(c.existing.begin(), c.existing.end(), d) != c.existing.end();
            });
        EXPECT_EQ(path, c.new_path) << c.path;
        EXPECT_EQ(taken, c.taken) << c.path;
    }
}

TEST(RsyncPaths, WindowsDrivesTakeTheFormOfTheRsyncFound) {
    const fs::path msys = "C:\\msys64\\usr\\bin\\rsync.exe";
    const fs::path cygwin = "C:\\cygwin64\\bin\\rsync.exe";
    const fs::path msys_upper = "D:\\Tools\\MSYS2\\usr\\bin\\rsync.exe";
    const struct {
        std::string path;
        Platform target;
        std::optional<fs::path> rsync;
        std::string form;
    } cases[] = {
        {"C:\\Users\\op\\Footage\\CARD", Platform::Windows, msys, "/c/Users/op/Footage/CARD"},
        {"C:\\Users\\op\\Footage\\CARD", Platform::Windows, cygwin,
         "/cygdrive/c/Users/op/Footage/CARD"},
        {"D:\\Footage\\CARD", Platform::Windows, msys_upper, "/d/Footage/CARD"},
        {"D:\\Footage\\CARD", Platform::Windows, std::nullopt, "/cygdrive/d/Footage/CARD"},
        {"d:/Footage/CARD", Platform::Windows, msys, "/d/Footage/CARD"},
        {"\\\\nas\\footage\\CARD", Platform::Windows, msys, "//nas/footage/CARD"},
        {"/Users/op/Footage/CARD", Platform::MacOS, msys, "/Users/op/Footage/CARD"},
        {"/home/op/odd\\name", Platform::Linux, std::nullopt, "/home/op/odd/name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SyncEngineProbe::_msys_path_text(c.path, c.target, c.rsync), c.form) << c.path;
    }
}

TEST(RsyncRemoteSource, VolumeNamesReachTheStationShellAsOnePlainPath) {
    const struct {
        std::string host;
        std::string volume;
        std::string source;
    } cases[] = {
        {"cam.local", "EOS_DIGITAL", "op@cam.local:/Volumes/EOS_DIGITAL/"},
        {"10.0.0.5", "x; touch owned", "op@10.0.0.5:'/Volumes/x; touch owned/'"},
        {"10.0.0.5", "Bob's Card", "op@10.0.0.5:'/Volumes/Bob'\"'\"'s Card/'"},
        {"10.0.0.5", "A$(id)`id`", "op@10.0.0.5:'/Volumes/A$(id)`id`/'"},
        {"fe80::1", "CARD", "op@[fe80::1]:/Volumes/CARD/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SyncEngineProbe::_rsync_remote_source("op", c.host, c.volume), c.source);
    }
}

TEST(TransferEngineChoice, RsyncOnlyWhenTheEnvironmentAsksForIt) {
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
// Engine pieces without a station

class RsyncEngine : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(leftover_helpers(), std::vector<std::string>{}) << "helper files left behind";
    }

    std::unique_ptr<SyncEngineProbe> engine(Platform target = platform::current_platform()) {
        SyncEngineOptions options;
        options.platform = target;
        options.transfer_engine = TransferEngine::Rsync;
        options.retry_delay = 10ms;
        options.no_progress_limit = no_progress_limit;
        return std::make_unique<SyncEngineProbe>(events.callbacks(), options);
    }

    std::chrono::milliseconds no_progress_limit = SyncEngineOptions{}.no_progress_limit;

    test::EngineEvents events;
};

TEST_F(RsyncEngine, PrerequisitesFollowThePlatform) {
    TempDir bin{"tavrel-rsync-bin"};
    const auto add_program = [&](const std::string& name) {
        test::write_file(bin / name, "#!/bin/sh\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    const auto check = [&](Platform target) {
        events.lines.clear();
        const bool ok = engine(target)->_ensure_transfer_stack_available();
        return std::pair{ok, events.messages()};
    };
    const std::string rsync_missing = "Sync skipped: rsync is not installed or not on PATH.";
    const std::string ssh_missing = "Sync skipped: ssh is not installed or not on PATH.";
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
}

TEST_F(RsyncEngine, MacSearchPathGrowsOnceForTheWholeProcess) {
    test::ScopedEnv path("PATH", "/usr/bin:/bin");
    std::vector<std::string> expected;
    for (const auto dir : MACOS_BREW_BIN_PATHS) {
        if (fs::is_directory(dir)) expected.emplace_back(dir);
    }
    auto mac = engine(Platform::MacOS);
    EXPECT_EQ(mac->_extend_macos_executable_path(), expected);
    expected.insert(expected.end(), {"/usr/bin", "/bin"});
    EXPECT_EQ(std::getenv("PATH"), fmt::format("{}", fmt::join(expected, ":")));
    EXPECT_TRUE(mac->_extend_macos_executable_path().empty());
    EXPECT_EQ(std::getenv("PATH"), fmt::format("{}", fmt::join(expected, ":")));

    // Only the Mac looks there.
    test::ScopedEnv again("PATH", "/usr/bin:/bin");
    engine(Platform::Linux)->_ensure_rsync_available();
    EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
}

TEST_F(RsyncEngine, LocalDestinationIsResolvedAndEndsInASlash) {
    TempDir root{"tavrel-rsync-dest"};
    fs::create_directories(root / "real" / "CARD");
    fs::create_directory_symlink(root / "real", root / "link");
    auto e = engine(Platform::Linux);
    const std::string resolved = fs::canonical(root / "real" / "CARD").string();
    EXPECT_EQ(e->_to_rsync_local_path(root / "link" / "CARD"), resolved + "/");
    EXPECT_EQ(e->_to_rsync_local_path(root / "link" / "CARD" / ""), resolved + "/");
    EXPECT_EQ(e->_to_msys_path(root / "link" / "CARD"), resolved);
}

TEST_F(RsyncEngine, RemoteShellIsTheSystemSshUnlessWindowsHasSshlibRsh) {
    const std::string ssh(RSYNC_SSH_COMMAND);
    EXPECT_EQ(engine(Platform::Windows)->_build_rsync_ssh_transport_command(), ssh);
    EXPECT_EQ(engine(Platform::Windows)->_build_rsync_ssh_transport_command(2222),
              ssh + " -p 2222");
    SshlibRshInstalled installed_for_windows("sshlib_rsh.exe");
    SshlibRshInstalled installed_elsewhere("sshlib_rsh");
    EXPECT_EQ(engine(Platform::MacOS)->_build_rsync_ssh_transport_command(), ssh);
    EXPECT_EQ(engine(Platform::Linux)->_build_rsync_ssh_transport_command(), ssh);
    EXPECT_TRUE(leftover_helpers().empty());
}

TEST_F(RsyncEngine, WindowsWrapperStartsSshlibRshAndIsRenewedAfterItsDeletion) {
    SshlibRshInstalled installed("sshlib_rsh.exe");
    auto e = engine(Platform::Windows);
    const auto wrapper = e->_ensure_sshlib_rsh_wrapper();
    ASSERT_TRUE(wrapper.has_value());
    EXPECT_EQ(wrapper->parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(starts_with(wrapper->filename().string(), "tavrel_rsh_"));
    EXPECT_EQ(wrapper->extension(), ".sh");
    EXPECT_EQ(test::permission_bits(*wrapper), 0755u);
    EXPECT_EQ(test::read_file(*wrapper), fmt::format("#!/bin/sh\nexec \"{}\" \"$@\"\n",
                                                     fs::canonical(installed.link).string()));
    EXPECT_EQ(e->_registered_ssh_helpers(), std::vector<fs::path>{*wrapper});

    EXPECT_EQ(e->_ensure_sshlib_rsh_wrapper(), wrapper) << "reused while it exists";
    EXPECT_EQ(e->_build_rsync_ssh_transport_command(2222), wrapper->string() + " -p 2222");

    e->_cleanup_ssh_helpers();
    EXPECT_FALSE(fs::exists(*wrapper));
    const auto renewed = e->_ensure_sshlib_rsh_wrapper();
    ASSERT_TRUE(renewed.has_value());
    EXPECT_TRUE(fs::exists(*renewed));
    e->_cleanup_ssh_helpers();
}

TEST_F(RsyncEngine, WrapperInAFolderWithBlanksStaysOneRemoteShellWord) {
    SshlibRshInstalled installed("sshlib_rsh.exe");
    TempDir spaced{"tavrel rsync tmp"};
    test::ScopedEnv tmp("TMPDIR", spaced.path().string());
    auto e = engine(Platform::Windows);
    const auto command = e->_build_rsync_ssh_transport_command();
    const auto wrapper = e->_registered_ssh_helpers().at(0);
    EXPECT_EQ(command, "'" + wrapper.string() + "'");
    e->_cleanup_ssh_helpers();
}

// Hands `bytes` to the output handling of one stream in two chunks (a line
// may straddle them), then closes the stream, and collects what it gives.
struct ReaderRun {
    std::vector<std::string> collected;
    std::vector<std::int64_t> sizes;
};
ReaderRun read_stream(SyncEngineProbe& e, std::string_view label, const std::string& bytes) {
    ReaderRun run;
    LineSplitter splitter;
    const std::string_view all(bytes);
    const auto take = [&](std::string_view chunk, bool closed) {
        e._take_rsync_output(
            splitter, chunk, closed, label, [&](std::int64_t size) { run.sizes.push_back(size); },
            nullptr, std::nullopt, [&](const std::string& line) { run.collected.push_back(line); });
    };
    take(all.substr(0, all.size() / 2), false);
    take(all.substr(all.size() / 2), false);
    take({}, true);
    return run;
}

TEST_F(RsyncEngine, LinesEndAtLineFeedCarriageReturnOrBoth) {
    auto e = engine();
    const auto run =
        read_stream(*e, "out",
                    "receiving incremental file list\r\nDCIM/100CANON/IMG_0001.JPG\n"
                    "\r      1,024   0%    0.00kB/s    0:00:00\r      2,048  45%    1.00MB/s\r"
                    "      4,096 100%    2.00MB/s    0:00:00 (xfr#1, to-chk=1/2)\n\n\r\n"
                    "total size is 4,096  speedup is 1.00\nno line end at the close");
    EXPECT_EQ(run.collected,
              (std::vector<std::string>{
                  "receiving incremental file list", "DCIM/100CANON/IMG_0001.JPG",
                  "      1,024   0%    0.00kB/s    0:00:00", "      2,048  45%    1.00MB/s",
                  "      4,096 100%    2.00MB/s    0:00:00 (xfr#1, to-chk=1/2)",
                  "total size is 4,096  speedup is 1.00", "no line end at the close"}));
    EXPECT_EQ(run.sizes, std::vector<std::int64_t>{4096});
    EXPECT_EQ(events.file_percent, (std::vector<double>{0.0, 45.0, 100.0}));
    EXPECT_EQ(events.total_percent, std::vector<double>{50.0});
    // Indented progress lines stay off the console.
    EXPECT_EQ(events.messages(),
              (std::vector<std::string>{
                  "receiving incremental file list", "DCIM/100CANON/IMG_0001.JPG",
                  "total size is 4,096  speedup is 1.00", "no line end at the close"}));
    EXPECT_NE(diagnostics_log().find("[DEBUG] [rsync:out] DCIM/100CANON/IMG_0001.JPG"),
              std::string::npos);
}

TEST_F(RsyncEngine, ErrorStreamShowsProgressAndTroubleWithThePrefix) {
    auto e = engine();
    const auto run = read_stream(*e, "err",
                                 "   45% of something\n"
                                 "  Permission denied, please try again.  \n"
                                 "rsync: connection unexpectedly closed\n"
                                 "Warning: Permanently added host\n"
                                 "RSYNC ERROR: code 255\n"
                                 "\xff bad byte\n");
    EXPECT_EQ(run.collected.size(), 6u);
    EXPECT_EQ(run.collected.back(), "\xEF\xBF\xBD bad byte");
    EXPECT_EQ(events.messages(),
              (std::vector<std::string>{
                  "Rsync:    45% of something", "Rsync: Permission denied, please try again.",
                  "Rsync: rsync: connection unexpectedly closed", "Rsync: RSYNC ERROR: code 255"}));
    EXPECT_EQ(events.file_percent, std::vector<double>{45.0});
    EXPECT_NE(diagnostics_log().find("[DEBUG] [rsync:err] Warning: Permanently added host"),
              std::string::npos);
}

TEST_F(RsyncEngine, StopEndsTheReading) {
    auto e = engine();
    e->state()._stop_event.set();
    const auto run = read_stream(*e, "out", "DCIM/A.JPG\nDCIM/B.JPG\n");
    EXPECT_TRUE(run.collected.empty());
    EXPECT_TRUE(events.lines.empty());
}

TEST_F(RsyncEngine, RunGivesExitCodeErrorTotalAndTheLastFiveHundredCharacters) {
    const std::string a(233, 'a');
    const std::string b(233, 'b');
    const std::string c(234, 'c');
    // Three last lines of 702 characters joined; the total of the output
    // stream does not count.
    const std::string script = fmt::format(
        "echo 'total size is 9,999,999'; echo first >&2; echo 'total size is 2,048' >&2; "
        "echo 'total size is 1,024' >&2; echo {} >&2; echo {} >&2; printf '%s\\r' {} >&2; "
        "exit 12",
        a, b, c);
    auto e = engine();
    const auto result = e->_execute_rsync({"sh", "-c", script}, platform::current_environment(),
                                          nullptr, std::nullopt);
    EXPECT_EQ(result.exit_code, 12);
    EXPECT_EQ(result.total_size, 2048);
    const std::string joined = a + " " + b + " " + c;
    ASSERT_EQ(joined.size(), 702u);
    EXPECT_EQ(result.stderr_tail, joined.substr(202));
    EXPECT_EQ(e->state()._rsync_process, nullptr);
}

TEST_F(RsyncEngine, ChildEndedBySignalReportsTheNegatedSignal) {
    auto e = engine();
    std::atomic<bool> seen_in_slot{false};
    std::thread watcher([&] {
        for (int i = 0; i < 500 && !seen_in_slot; ++i) {
            std::shared_ptr<platform::ChildProcess> child;
            {
                std::lock_guard lock(e->state()._rsync_lock);
                child = e->state()._rsync_process;
            }
            if (child) {
                seen_in_slot = true;
                e->_terminate_active_rsync();
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto result =
        e->_execute_rsync({"sleep", "30"}, platform::current_environment(), nullptr, std::nullopt);
    watcher.join();
    EXPECT_TRUE(seen_in_slot);
    EXPECT_EQ(result.exit_code, -15);
    EXPECT_EQ(result.stderr_tail, "");
    EXPECT_EQ(e->state()._rsync_process, nullptr);
}

// Any byte counts as progress: a run that keeps writing, in any stream, is
// left alone however long it takes; one that falls silent for the limit is
// ended and reported stalled, whatever it printed before.
TEST_F(RsyncEngine, OnlyARunSilentForTheNoProgressLimitIsEnded) {
    no_progress_limit = 1s;
    struct Case {
        const char* script;
        bool stalled;
        int exit_code;
    } cases[] = {
        {"for i in $(seq 30); do printf . ; sleep 0.1; done", false, 0},
        {"for i in $(seq 30); do printf . >&2; sleep 0.1; done; exit 3", false, 3},
        {"printf 'receiving incremental file list\n'; exec sleep 30", true, -15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto e = engine();
        const auto result = e->_execute_rsync(
            {"sh", "-c", c.script}, platform::current_environment(), nullptr, std::nullopt);
        EXPECT_EQ(result.stalled, c.stalled);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(e->state()._rsync_process, nullptr);
    }
}

TEST_F(RsyncEngine, StopEndsARunningChildAtOnce) {
    auto e = engine();
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto result = e->_execute_rsync({"sleep", "30"}, platform::current_environment(), nullptr,
                                          std::nullopt, stop.get_token());
    stopper.join();
    EXPECT_FALSE(result.stalled);
    EXPECT_EQ(result.exit_code, -15);
}

// ---------------------------------------------------------------------------
// Whole volumes against the station double

class RsyncStation : public test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        options.transfer_engine = TransferEngine::Rsync;
        options.platform = Platform::Linux;
        options.retry_delay = 10ms;
    }

    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(leftover_helpers(), std::vector<std::string>{}) << "helper files left behind";
        }
        EngineTest::TearDown();
    }

    RuntimeConfig config_with_password(const std::string& password) const {
        RuntimeConfig changed = config();
        changed["ssh_password"] = password;
        return changed;
    }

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
        const std::string card =
            (station().is_ejected(volume) ? "/Ejected/" : "/Volumes/") + volume + "/";
        for (const char* rel : {"DCIM/100CANON/IMG_0001.JPG", "PRIVATE/M4ROOT/CLIP/C0001.MP4"}) {
            const fs::path copy = dest / rel;
            ASSERT_TRUE(fs::exists(copy)) << rel;
            EXPECT_TRUE(test::read_file(copy) == test::read_file(station().host_path(card + rel)))
                << rel << " differs";
        }
        struct stat info {};
        ASSERT_EQ(::stat((dest / "DCIM/100CANON/IMG_0001.JPG").c_str(), &info), 0);
        EXPECT_EQ(info.st_mtime, 1700000000);
        for (const char* rel :
             {".DS_Store", "DCIM/._IMG_0001.JPG", ".Spotlight-V100", "DCIM/.Trashes"}) {
            EXPECT_FALSE(fs::exists(dest / rel)) << rel << " is excluded";
        }
    }

    // The volume as the service hands it over after its set-up.
    std::optional<std::string> run_volume(SyncEngineProbe& e, const std::string& volume,
                                          const RuntimeConfig& cfg) {
        fs::create_directories(local_root() / volume);
        const auto reporter = e._get_saas_reporter(cfg);
        const auto session = reporter->session_start(volume, std::nullopt, 1);
        e._set_active_session_id(session);
        VolumeJob job(volume, local_root() / volume, cfg);
        // rsync copies what the scan listed and the plan kept.
        try {
            job.remote_files = e._scan_remote_file_tree(config(), volume);
        } catch (const std::exception&) {
            // A station that refuses the login fails the runs themselves.
        }
        job.reporter = reporter;
        job.session_id = session.value_or("");
        job.sync_start_iso = utc_now_iso();
        e._run_rsync_volume(job, {});
        return session;
    }

    std::unique_ptr<SyncEngineProbe> engine() { return make_engine(); }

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
    test::write_file(local_root() / "CARD" / "NOTES.txt", std::string(1000, 'n'));
    auto e = engine();
    e->start();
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
    EXPECT_EQ(reported["total_size_bytes"], 10 + (3 << 20) + 1000);
    EXPECT_FALSE(e->is_transfer_active());

    const std::string log = diagnostics_log();
    EXPECT_NE(log.find("[DEBUG] [rsync] Rsync command: rsync -avz --partial-dir=.tavrel-partial "
                       "--progress --ignore-existing --copy-links --no-owner --no-group --no-perms "
                       "--exclude "
                       ".Spotlight-V100"),
              std::string::npos);
    EXPECT_EQ(log.find(station().password()), std::string::npos) << "the password never shows";
}

TEST_F(RsyncStation, RsyncThatCannotStartFailsEveryAttemptAndTheSession) {
    TempDir empty{"tavrel-rsync-nobin"};
    make_card("CARD");
    auto e = engine();
    std::optional<std::string> session;
    {
        test::ScopedEnv path("PATH", empty.path().string());
        session = run_volume(*e, "CARD", config());
    }
    const std::string error = "rsync: No such file or directory";
    const auto messages = events.messages();
    EXPECT_EQ(count_starting_with(messages, "Rsync attempt "), 3u);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Rsync error: " + error), 3);
    EXPECT_EQ(messages.back(), "Error: Sync failed for CARD. Reason: " + error);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(server().session(*session)["status"], "Failed");
    EXPECT_EQ(server().session(*session)["error"], "Rsync exception after 3 attempts: " + error);
    EXPECT_FALSE(e->is_transfer_active());
    EXPECT_FALSE(station().is_ejected("CARD"));
}

TEST_F(RsyncStation, VolumeNamesReachTheStationAsPlainPaths) {
    for (const std::string volume : {"x; touch owned", "y$(touch owned2)`touch owned3`"}) {
        SCOPED_TRACE(volume);
        station().create_volume(volume);
        station().create_file("/Volumes/" + volume + "/DCIM/A.JPG", "plain path", 1700000000);
        events.lines.clear();
        auto e = engine();
        run_volume(*e, volume, config());
        EXPECT_EQ(test::read_file(local_root() / volume / "DCIM" / "A.JPG"), "plain path");
        EXPECT_EQ(events.messages().back(),
                  fmt::format("Success: {} sync completed. Total size: 0.00 GB.", volume));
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
    options.retry_pause = [log = events.callbacks().on_log](std::chrono::milliseconds delay) {
        log(fmt::format("[--:--:--] pause {} ms", delay.count()));
    };
    auto e = engine();
    const auto session = run_volume(*e, "CARD", config_with_password("not the password"));

    const auto messages = events.messages();
    std::vector<std::string> failures;
    for (const auto& m : messages) {
        if (starts_with(m, "rsync exited with code ")) failures.push_back(m);
    }
    ASSERT_EQ(failures.size(), 3u);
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
    EXPECT_EQ(messages.back(), "Error: Sync failed for CARD. Reason: " + last_error);

    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(server().session(*session)["status"], "Failed");
    EXPECT_EQ(server().session(*session)["error"], last_error + " after 3/3 attempts");
    EXPECT_EQ(session_events(*session), std::vector<std::string>{"start"});
    EXPECT_FALSE(station().is_ejected("CARD"));
    EXPECT_FALSE(e->is_transfer_active());
}

TEST_F(RsyncStation, StopDuringARunTerminatesTheChildAndInterruptsTheVolume) {
    make_card("CARD");
    // Once the card is scanned, the station's rsync waits before it starts.
    SyncCallbacks callbacks = events.callbacks();
    callbacks.on_log = [&, record = callbacks.on_log](const std::string& line) {
        if (line.ends_with("] Detected drive: CARD")) station().set_command_delay(60s);
        record(line);
    };
    auto e = make_engine(callbacks);
    e->start();
    std::shared_ptr<platform::ChildProcess> child;
    for (int i = 0; i < 1200 && !child; ++i) {
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(e->state()._rsync_lock);
        child = e->state()._rsync_process;
    }
    ASSERT_NE(child, nullptr) << "rsync never started";
    const auto asked = std::chrono::steady_clock::now();
    e->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s)
        << "stop does not wait out the station";

    EXPECT_FALSE(child->running());
    const auto messages = events.messages();
    EXPECT_EQ(count_starting_with(messages, "Rsync attempt "), 1u);
    EXPECT_EQ(count_starting_with(messages, "rsync exited with code "), 1u);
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
    auto e = engine();
    const auto session = run_volume(*e, "CARD", config());

    expect_card_copied("CARD");
    const auto messages = events.messages();
    expect_in_order(messages,
                    {"Using rsync with the SSH-library transport (sshlib_rsh) on Windows.",
                     "Rsync attempt 1/3 for CARD...", "DCIM/100CANON/IMG_0001.JPG",
                     "Success: CARD sync completed. Total size: 0.00 GB."});
    EXPECT_EQ(server().session(*session)["status"], "Completed");
    const std::string log = diagnostics_log();
    EXPECT_NE(
        log.find("[DEBUG] [rsync] Rsync local path mapping: " + (local_root() / "CARD").string() +
                 " -> " + fs::canonical(local_root() / "CARD").string() + "/"),
        std::string::npos);
    EXPECT_NE(log.find("[sshlib_rsh] Connecting to " + station().user() + "@127.0.0.1:"),
              std::string::npos);
}

TEST_F(RsyncStation, SshlibRshWithAWrongPasswordFailsAndWindowsFallsBackToSftp) {
    SshlibRshInstalled installed("sshlib_rsh.exe");
    make_card("CARD");
    options.platform = Platform::Windows;
    auto e = engine();
    const auto session = run_volume(*e, "CARD", config_with_password("not the password"));
    const auto messages = events.messages();
    std::vector<std::string> failures;
    for (const auto& m : messages) {
        if (starts_with(m, "rsync exited with code ")) failures.push_back(m);
    }
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(count_starting_with(messages, "Rsync: sshlib_rsh: Permission denied (password) for " +
                                                station().user() + "@127.0.0.1:"),
              3u);
    // The SFTP transfer then meets the same refusal, without the session.
    expect_in_order(messages, {failures.back(),
                               "Rsync failed for CARD; falling back to slower SFTP transfer...",
                               "SFTP attempt 1/3 for CARD...", "SFTP attempt 3/3 for CARD..."});
    EXPECT_EQ(server().session(*session)["status"], "Failed");
    EXPECT_EQ(server().session(*session)["error"], failures.back() + " after 3/3 attempts");
    EXPECT_FALSE(station().is_ejected("CARD"));
}

TEST_F(RsyncStation, WindowsFallbackCopiesAndEjectsWithoutFurtherReports) {
    make_card("CARD");
    options.platform = Platform::Windows;
    auto e = engine();
    TempDir empty{"tavrel-rsync-nobin"};
    {
        test::ScopedEnv path("PATH", empty.path().string());
        e->_sync_volume_rsync("CARD", local_root(), config());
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
    EXPECT_EQ(server().session(session)["error"],
              "Rsync exception after 3 attempts: rsync: No such file or directory");
    EXPECT_EQ(session_events(session), (std::vector<std::string>{"detected", "start"}));
    EXPECT_EQ(server().requests("/api/session/complete").size(), 0u);
    EXPECT_EQ(server().requests("/api/session/log_file").size(), 0u);
    EXPECT_FALSE(e->is_transfer_active());
}

}  // namespace
}  // namespace tavrel
