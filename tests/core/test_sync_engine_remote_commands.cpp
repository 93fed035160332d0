// Remote commands against the capture-station double, through the SSH
// library and through the system ssh client: the station's unit alone, and
// Activate & Scan and the manual eject of the engine that uses it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/ssh_helper_files.hpp"
#include "core/sync_engine/station_link.hpp"
#include "support/engine_events.hpp"
#include "support/station_double.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Chooses which client carries the commands; SetUp turns it into force_system_ssh, and each test
// of the suite runs once per value.
enum class Client { SshLibrary, SystemSsh };

std::string client_name(const ::testing::TestParamInfo<Client>& info) {
    return info.param == Client::SshLibrary ? "SshLibrary" : "SystemSsh";
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // Searching backwards from position 0 can match only at the start, so the result is 0 or npos
    // and the rest of the text is never scanned.
    return text.rfind(prefix, 0) == 0;
}

// Every process's argument list, joined by blanks.
std::vector<std::string> all_command_lines() {
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        try {
            // Entries of /proc that are not processes have no such file; the stream then fails to
            // open, the text stays empty and the entry is dropped below.
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            // The kernel separates the arguments with zero bytes. Blanks in their place make each
            // list one readable line.
            std::replace(text.begin(), text.end(), '\0', ' ');
            if (!text.empty()) lines.push_back(text);
        } catch (const std::ios_base::failure&) {
            // The process ended while it was read.
        }
    }
    return lines;
}

// HOME (and so the diagnostics log), the app folder and the temp folder of
// the whole program: the log path is fixed at its first use in the process.
class ProgramFolders : public ::testing::Environment {
public:
    static inline TempDir* home = nullptr;
    static inline TempDir* tmp = nullptr;

    // Runs before the first test, so the variables are in place before a test body can make the
    // program settle on its log path.
    void SetUp() override {
        home = new TempDir("tavrel-remote-home");
        tmp = new TempDir("tavrel-remote-tmp");
        test::set_env("HOME", home->path().string());
        test::set_env("TMPDIR", tmp->path().string());
        test::set_env("TAVREL_APP_DIR", (home->path() / "app").string());
    }
    void TearDown() override {
        // The variable goes before the folder, so that nothing afterwards is pointed to a temp
        // folder that is gone.
        test::set_env("TMPDIR", std::nullopt);
        delete tmp;
        delete home;
    }
};
const auto* const program_folders = ::testing::AddGlobalTestEnvironment(new ProgramFolders);

// Runs each test against a shared station, so a test may change its volumes, delays and host key
// and TearDown puts back what would disturb the next one. Engines and stations report into members
// of this fixture and must not outlive it.
class RemoteCommands : public test::StationTest, public ::testing::WithParamInterface<Client> {
protected:
    void SetUp() override {
        StationTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        options.force_system_ssh = GetParam() == Client::SystemSsh;
        // Each client gets its own known hosts file in a folder new for each test. A host key
        // recorded by one test is therefore unknown to the next, even after the station changed
        // its key.
        options.known_hosts_path = keys / "known_hosts";
        options.system_ssh_known_hosts_path = keys / "known_hosts_system";
    }

    void TearDown() override {
        if (IsSkipped()) return;
        // The delay, the eject failure and a freeze belong to the station and not to the test, so
        // they would carry over if they were not reset here.
        station().set_command_delay(0s);
        station().set_eject_failure(false);
        station().thaw_sessions();
        // The folder has to exist again before the loop, as the iterator throws on a missing one.
        // This matters when a test ended before restoring it.
        if (!fs::exists(station().root() / "Volumes")) station().restore_volumes_folder();
        for (const auto& entry : fs::directory_iterator(station().root() / "Volumes")) {
            fs::remove_all(entry.path());
        }
        std::error_code none_made;
        // The overload with an error code gives an empty range when the folder was never made,
        // which is a good outcome here; a file found in it fails the test that left it.
        for (const auto& entry : fs::directory_iterator(default_ssh_helper_folder(), none_made)) {
            ADD_FAILURE() << "helper file left behind: " << entry.path();
        }
    }

    RuntimeConfig config(const std::string& password) const {
        return {.license_id = "PRJ-1",
                .profile_name = "Test",
                .remote_ip = station().address(),
                .ssh_username = station().user(),
                .ssh_password = password,
                .check_interval_mins = 5,
                .saas_api_url = "",
                .local_target_folder = "",
                .profile_id = "test"};
    }
    RuntimeConfig config() const { return config(station().password()); }

    // The engine writes into events from its own threads, so the caller holds it in a local that
    // ends before the fixture.
    std::unique_ptr<SyncEngine> engine(const RuntimeConfig& cfg) {
        auto e = std::make_unique<SyncEngine>(events.callbacks(), options);
        e->set_active_config(cfg);
        return e;
    }

    // The station of `cfg` alone, with the stores an engine would share.
    Station station_of(const RuntimeConfig& cfg) {
        // The link is made at the first call and kept, so stations asked for later in the same
        // test share it. Options have to be set before that first call.
        if (!link) link = std::make_unique<StationLink>(options);
        // The callback holds a pointer to the fixture, and what the station says is gathered in
        // station_lines, apart from the engine's events.
        return link->station(cfg,
                             [this](const std::string& line) { station_lines.push_back(line); });
    }

    std::string auth_message() const {
        return fmt::format(
            "SSH authentication failed for {}@{}. Check ssh_username and ssh_password in the "
            "project profile.",
            station().user(), station().address());
    }

    static std::string diagnostics_log() {
        // Reads the whole log of the program, including what earlier tests wrote. A test that
        // wants to show something was not logged has to cut off the older part first.
        std::ifstream in(get_log_file_path());
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    TempDir keys{"tavrel-keys"};
    SyncEngineOptions options;
    test::EngineEvents events;
    std::unique_ptr<StationLink> link;
    std::vector<std::string> station_lines;
};

TEST_P(RemoteCommands, ActivateAndScanListsEligibleVolumesInCodeOrder) {
    // Three of the five are filtered out: the system volume, the name with a leading dot and Data.
    // The other two come in order of character codes, where the capital E (69) stands before the
    // small c (99), unlike in a dictionary.
    for (const auto* name : {"Macintosh HD", ".timemachine", "Data", "card 2", "EOS_DIGITAL"}) {
        station().create_volume(name);
    }
    const auto result = engine(config())->activate_and_scan();
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.volumes,
              (std::vector<std::string>{"/Volumes/EOS_DIGITAL", "/Volumes/card 2"}));
    EXPECT_EQ(events.messages(),
              (std::vector<std::string>{
                  "Activation: connecting to " + station().address() + " via SSH...",
                  "Detected 2 volume(s) under /Volumes: EOS_DIGITAL, card 2"}));
    // The connection is reported open and then closed, so it does not stay open after a single
    // scan.
    EXPECT_EQ(events.connection, (std::vector<bool>{true, false}));
}

TEST_P(RemoteCommands, OnlySystemVolumesOrNoneSucceedWithAnEmptyList) {
    station().create_volume("Macintosh HD");
    station().create_volume(".Spotlight");
    auto e = engine(config());
    auto result = e->activate_and_scan();
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_TRUE(result.volumes.empty());
    // Volumes that were all filtered out earn this explanation.
    EXPECT_EQ(events.messages().back(),
              "No eligible camera volumes found under /Volumes after filtering system volumes.");

    station().remove_volume("Macintosh HD");
    station().remove_volume(".Spotlight");
    result = e->activate_and_scan();
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_TRUE(result.volumes.empty());
    // With nothing mounted at all, the connecting line stays the last one, so the explanation
    // above is not given for an empty folder.
    EXPECT_TRUE(starts_with(events.messages().back(), "Activation: connecting"));
}

TEST_P(RemoteCommands, WrongPasswordReportsTheAuthenticationMessage) {
    auto e = engine(config("not the password"));
    ASSERT_TRUE(e->run_activation_async());
    // Waits up to 1200 times 50 ms, one minute. The next assertion counts on the result being
    // delivered before is_activating() turns false.
    for (int i = 0; i < 1200 && e->is_activating(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(events.activations.size(), 1u);
    const auto& result = events.activations[0];
    EXPECT_FALSE(result.success);
    ASSERT_TRUE(starts_with(result.error, auth_message())) << result.error;

    const auto messages = events.messages();
    // Counts log lines that are equal to the error as a whole, so lines that merely contain it do
    // not add to the number.
    const auto as_line = std::count(messages.begin(), messages.end(), result.error);
    if (GetParam() == Client::SshLibrary) {
        EXPECT_EQ(result.error, auth_message());
        EXPECT_EQ(as_line, 1) << "the login problem is shown once as a log line";
    } else {
        // The system client's failures carry ssh's own words and are passed
        // on without the extra line.
        EXPECT_TRUE(starts_with(result.error, auth_message() + " Detail: ")) << result.error;
        EXPECT_EQ(as_line, 0);
    }
    // True is reported although the login never succeeded, so it marks the start of the attempt;
    // false must follow on failure too.
    EXPECT_EQ(events.connection, (std::vector<bool>{true, false}));
}

TEST_P(RemoteCommands, ChangedHostKeyIsRefused) {
    station().create_volume("CARD");
    auto e = engine(config());
    // The first scan records the station's key. Without it the new key would be just another
    // unknown host and there would be nothing to refuse.
    ASSERT_TRUE(e->activate_and_scan().success);
    station().restart_with_new_host_key("ecdsa");
    const auto result = e->activate_and_scan();
    EXPECT_FALSE(result.success);
    if (GetParam() == Client::SshLibrary) {
        // Only the start is compared, as the rest is the library's own wording; the next check
        // asks that it names the host.
        EXPECT_TRUE(starts_with(result.error, "SSH connection failed for " + station().user() +
                                                  "@" + station().address() + ": "))
            << result.error;
        EXPECT_NE(result.error.find(station().host()), std::string::npos) << result.error;
    } else {
        EXPECT_NE(result.error.find("Host key verification failed"), std::string::npos)
            << result.error;
    }
}

TEST_P(RemoteCommands, StationWithoutVolumesFolderGivesTheExitCode) {
    auto e = engine(config());
    // Known host first: ssh's note about a newly recorded key would be the
    // error text otherwise.
    ASSERT_TRUE(e->activate_and_scan().success);
    station().remove_volumes_folder();
    const auto result = e->activate_and_scan();
    // Put back before the checks, so a failure among them does not leave the station without its
    // folder.
    station().restore_volumes_folder();
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(starts_with(result.error, "ssh exited with code ")) << result.error;
    // The prefix alone would also accept code 0, which would mean a successful command had been
    // treated as a failure.
    EXPECT_NE(result.error, "ssh exited with code 0");
}

TEST_P(RemoteCommands, OutputFarLargerThanTheChannelWindowCompletes) {
    // 4 MB on standard error first, then 24 MB on standard output: both
    // must be taken in while the command runs.
    const std::string output = station_of(config()).run_ssh_command(
        "head -c 4000000 /dev/zero | tr '\\0' e >&2; head -c 24000000 /dev/zero | tr '\\0' o", {});
    // The exact size shows that nothing was lost, and the search for anything but 'o' that no byte
    // of standard error was mixed in.
    EXPECT_EQ(output.size(), 24000000u);
    EXPECT_EQ(output.find_first_not_of('o'), std::string::npos);
}

TEST_P(RemoteCommands, ManualEjectQuotesTheVolumeName) {
    station().create_volume("Bob's Card");
    // A second volume with blanks around its name is mounted beside the first and must not turn up
    // in the list of ejected ones.
    station().create_volume(" padded ");
    auto e = engine(config());
    auto result = e->manual_eject_volume("Bob's Card");
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.ejected, std::vector<std::string>{"Bob's Card"});
    EXPECT_FALSE(result.automatic);
    EXPECT_TRUE(station().is_ejected("Bob's Card"));
    // The log holds the command as sent, so the quoting can be read there: the quote in the name
    // is closed off, added in double quotes and reopened.
    EXPECT_NE(diagnostics_log().find("diskutil eject '/Volumes/Bob'\"'\"'s Card'"),
              std::string::npos);
    EXPECT_EQ(events.messages().back(), "Manual eject completed for Bob's Card.");
}

TEST_P(RemoteCommands, ManualEjectOfAnUnlistedVolumeRunsNoEject) {
    station().create_volume("Macintosh HD");
    // The log is shared by the whole program and other tests do eject volumes, so only the part
    // written after this point may be searched.
    const auto before = diagnostics_log().size();
    const auto result = engine(config())->manual_eject_volume("Macintosh HD");
    EXPECT_FALSE(result.success);
    // The volume is mounted on the station, but the listing leaves out system volumes, and the
    // eject accepts only names from that listing.
    EXPECT_EQ(result.error,
              "Volume 'Macintosh HD' is not mounted on the remote Mac. Run Activate & Scan to "
              "refresh the disk list.");
    EXPECT_TRUE(station().is_mounted("Macintosh HD"));
    EXPECT_EQ(diagnostics_log().substr(before).find("diskutil"), std::string::npos);
}

TEST_P(RemoteCommands, FailedEjectReportsTheReason) {
    station().create_volume("CARD");
    station().set_eject_failure(true, "Resource busy");
    auto e = engine(config());
    // The blanks around the name are trimmed, as the result and the messages below speak of CARD
    // alone.
    ASSERT_TRUE(e->run_manual_eject_async(" CARD "));
    for (int i = 0; i < 1200 && e->is_ejecting(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(events.ejects.size(), 1u);
    const auto& result = events.ejects[0];
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.failed, std::vector<std::string>{"CARD"});
    // The result keeps to a short sentence; the reason given by the station appears only in the
    // log line checked below.
    EXPECT_EQ(result.error, "Failed to eject CARD.");
    const auto messages = events.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_TRUE(starts_with(messages.back(), "Safe eject failed for CARD: ")) << messages.back();
    EXPECT_NE(messages.back().find("Resource busy"), std::string::npos);
    EXPECT_TRUE(station().is_mounted("CARD"));
}

TEST_P(RemoteCommands, PasswordAppearsInNoLogNoErrorStreamAndNoArgumentList) {
    station().create_volume("CARD");
    // Three seconds keep the command running through many of the 100 ms polls below, so that an
    // argument list holding the password would be there to see.
    station().set_command_delay(3s);
    ::testing::internal::CaptureStderr();
    auto e = engine(config());
    // The scan blocks, so it runs on another thread while this one reads the argument lists again
    // and again.
    auto run = std::async(std::launch::async, [&] { return e->activate_and_scan(); });
    bool seen_in_argv = false;
    while (run.wait_for(100ms) != std::future_status::ready) {
        for (const auto& line : all_command_lines()) {
            if (line.find(station().password()) != std::string::npos) seen_in_argv = true;
        }
    }
    const auto result = run.get();
    // Capturing ends before the first fatal assertion; otherwise a failure there would leave
    // standard error redirected for the tests that follow.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_FALSE(seen_in_argv);
    EXPECT_EQ(err.find(station().password()), std::string::npos);
    EXPECT_EQ(diagnostics_log().find(station().password()), std::string::npos);
    // Shows that commands do reach this log, since a log without entries would pass the check
    // above for the wrong reason.
    EXPECT_NE(diagnostics_log().find("SSH exec " + station().user()), std::string::npos);
}

// The operator's Stop ends the service, not the engine: an Activate & Scan
// and a manual eject afterwards reach the station as before.
TEST_P(RemoteCommands, OneShotCommandsAfterAStopReachTheStation) {
    station().create_volume("CARD");
    auto e = engine(config());
    // Asked of an engine that was never started, so the request has no service to end and only its
    // effect on later commands is tested.
    e->request_stop();
    ASSERT_TRUE(e->run_activation_async());
    for (int i = 0; i < 1200 && e->is_activating(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(events.activations.size(), 1u);
    EXPECT_TRUE(events.activations[0].success) << events.activations[0].error;
    EXPECT_EQ(events.activations[0].volumes, std::vector<std::string>{"/Volumes/CARD"});

    // Only after is_activating() has turned false, so the eject does not run into the activation
    // before it.
    ASSERT_TRUE(e->run_manual_eject_async("CARD"));
    for (int i = 0; i < 1200 && e->is_ejecting(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(events.ejects.size(), 1u);
    EXPECT_TRUE(events.ejects[0].success) << events.ejects[0].error;
    EXPECT_TRUE(station().is_ejected("CARD"));
}

// The instantiation covers every test of the suite, including those defined further down, because
// GoogleTest expands the parameters only once all tests are registered.
INSTANTIATE_TEST_SUITE_P(Clients, RemoteCommands,
                         ::testing::Values(Client::SshLibrary, Client::SystemSsh), client_name);

// The system client's own limit: a command that outlasts 45 seconds.
class SystemSshLimit : public RemoteCommands {};

TEST_P(SystemSshLimit, CommandPastFortyFiveSecondsIsKilled) {
    // The delay is longer than the limit of 45 seconds, so the command can't end by itself before
    // it is cut off.
    station().set_command_delay(60s);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(engine(config())->activate_and_scan().error,
              "SSH command timed out. Verify remote host reachability and credentials.");
    // The bound lies between the limit and the delay: 55 leaves ten seconds for connecting and
    // clearing up, yet is too short for a command that ran its full 60.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 55s);
}

// A separate suite is needed because parameters apply to a whole suite. The derived fixture brings
// the set-up along but not the tests of RemoteCommands, so only the one test above runs here.
INSTANTIATE_TEST_SUITE_P(Clients, SystemSshLimit, ::testing::Values(Client::SystemSsh),
                         client_name);

// What stop() relies on: a stop requested on its token ends a command that
// waits on a station fallen silent, whichever client carries it.
TEST_P(RemoteCommands, StopEndsACommandBlockedOnASilentStation) {
    station().create_volume("CARD");
    const Station silent = station_of(config());
    // Known host first, so that the frozen command is the only wait.
    ASSERT_EQ(silent.list_camera_volumes({}), std::vector<std::string>{"CARD"});
    // Set after the first listing, so that only the second one is held up.
    station().set_command_delay(60s);
    // Declared before the future on purpose of lifetime: the destructor of a future from
    // std::async waits for its task, which still uses this source and the station.
    std::stop_source stop;
    auto blocked = std::async(std::launch::async,
                              [&] { return silent.list_camera_volumes(stop.get_token()); });
    // One second lets the command reach the station. The check that follows makes sure it is
    // really waiting, as a stop that came too early would test something else.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(blocked.wait_for(0s), std::future_status::timeout) << "the command did not block";

    stop.request_stop();
    // Ten seconds are far less than the delay of 60, so an end within them can only come from the
    // stop or an error and not from the command finishing.
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    // A stopped listing has to throw. An empty list in its place would look like a station with no
    // cards mounted.
    EXPECT_ANY_THROW(blocked.get());
}

// The station's scan and eject on their own: a volume's files, then the
// volume ejected with its line said.
TEST_P(RemoteCommands, StationScansAndEjectsAVolume) {
    station().create_volume("CARD");
    station().create_file("/Volumes/CARD/DCIM/100CANON/IMG_0001.CR3", "raw bytes");
    const Station card_station = station_of(config());
    // The empty braces give a stop token without a source, so this call can't be stopped from
    // outside.
    const auto files = card_station.scan_remote_file_tree("CARD", {});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "/Volumes/CARD/DCIM/100CANON/IMG_0001.CR3");
    // The size is in bytes: "raw bytes" has nine characters and no line end is added.
    EXPECT_EQ(files[0].size, 9);

    EXPECT_TRUE(card_station.eject_remote_volume("CARD", {}));
    EXPECT_TRUE(station().is_ejected("CARD"));
    // The station reports through the callback given in station_of(), so the line is found in
    // station_lines and not among the engine's events.
    EXPECT_EQ(station_lines.back(), "Safe eject completed for CARD.");
}

}  // namespace
}  // namespace tavrel
