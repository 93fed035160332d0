// The service loop: start, stop, the interval wait and one cycle, against
// the capture-station double.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/sync_engine.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>

#include "core/config_manager.hpp"
#include "support/engine_fixture.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EngineEvents;
using test::EngineTest;

// Runs a real engine on its own worker thread and judges it by what the event recorder collects:
// log lines, wait hooks, connection changes and finished cards. A test prepares the station and a
// config, starts the engine, then blocks until a chosen event shows how far the worker has got.
// Only then does it compare the recorded events, the local files and the state of the station.
// Tests that expect the stop line or the cleared hook call stop() before comparing, because
// stopping is what produces them.
const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);

class ServiceLoop : public EngineTest {
protected:
    // The worker must end before the base fixture is torn down, since it reports into that
    // fixture's recorder. The pointer is null when a test ended before making an engine or dropped
    // it itself. Many tests have already stopped the engine by now, so stop() has to accept a
    // second call.
    void TearDown() override {
        if (engine) engine->stop();
        EngineTest::TearDown();
    }

    // The config goes in before start(), so the first cycle already sees it. Station contents and
    // options have to be arranged before this call for the same reason.
    SyncEngine& start(const RuntimeConfig& cfg) {
        engine = make_engine();
        engine->set_active_config(cfg);
        engine->start();
        return *engine;
    }

    // Waits for the first interval wait, which marks the end of a full cycle. Entries are never
    // removed here, so after a restart this would return at once on the old entry. The result must
    // be asserted, or a timeout would go on to compare half a cycle.
    bool wait_for_interval_wait() {
        return events.wait_until([](const EngineEvents& e) { return !e.waits_started.empty(); });
    }

    // As a member of the derived class it is destroyed before the base fixture's members.
    std::unique_ptr<SyncEngine> engine;
};

TEST_F(ServiceLoop, AWaitingLineAndHookFollowEachCycleWithTheProfilesInterval) {
    RuntimeConfig cfg = config();
    cfg.ssh_password = "";
    cfg.check_interval_mins = 7;
    start(cfg);
    ASSERT_TRUE(wait_for_interval_wait());
    // Stopping first adds the last log line, the cleared hook and the final false connection state
    // compared below.
    engine->stop();

    EXPECT_EQ(
        events.messages(),
        (std::vector<std::string>{
            fmt::format("Sync worker started ({}).", transfer_engine_label(TransferEngine::Sftp)),
            "Sync skipped: incomplete SSH configuration.",
            "Waiting 7 minute(s) before the next drive scan...", "Sync worker stopped."}));
    EXPECT_EQ(events.waits_started, std::vector<int>{7});
    EXPECT_EQ(events.waits_cleared, 1);
    // No true appears, because the cycle is skipped before it connects.
    EXPECT_EQ(events.connection, (std::vector<bool>{false, false}));
}

// One reason for skipping a cycle. The lambdas capture nothing, so they convert to plain function
// pointers. The expected line is a function of the changed config, so it can be worked out from
// the value that caused the skip.
struct SkippedCycle {
    const char* name;
    void (*change)(RuntimeConfig& config);
    std::string (*line)(const RuntimeConfig& config);
};

class SkippedCycles : public ServiceLoop, public ::testing::WithParamInterface<SkippedCycle> {};

TEST_P(SkippedCycles, SkipWithTheirLineAndStillWaitTheInterval) {
    RuntimeConfig cfg = config();
    GetParam().change(cfg);
    start(cfg);
    ASSERT_TRUE(wait_for_interval_wait());
    const auto messages = events.messages();
    // The engine is still running, so there is no stop line yet: index 0 is the start line, 1 the
    // reason and 2 the wait. The count also shows that the waiting line is logged before the hook
    // fires, and it guards the indexing below.
    ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[1], GetParam().line(cfg));
    EXPECT_EQ(messages[2], "Waiting 5 minute(s) before the next drive scan...");
}

// Values made only of spaces or tabs count as missing, for the host and for the folder alike. The
// name of each case becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Reasons, SkippedCycles,
    ::testing::Values(
        SkippedCycle{"NoHost", [](RuntimeConfig& c) { c.remote_ip = "  "; },
                     [](const RuntimeConfig&) {
                         return std::string("Sync skipped: incomplete SSH configuration.");
                     }},
        SkippedCycle{"BlankFolder", [](RuntimeConfig& c) { c.local_target_folder = " \t "; },
                     [](const RuntimeConfig&) {
                         return std::string("Sync skipped: local target folder is not set.");
                     }},
        SkippedCycle{
            "FolderWithoutParent",
            [](RuntimeConfig& c) { c.local_target_folder = "/nonexistent-tavrel-root/a/b"; },
            [](const RuntimeConfig& c) {
                // The text comes from the validator itself, so this checks that the engine passes
                // on its first message, not how that message is worded.
                return "Sync skipped: " + validate_local_target_folder(c.local_target_folder).at(0);
            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceLoop, NoProfileSkipsWithoutTheWaitHookAndStopsPromptly) {
    engine = make_engine();
    engine->set_active_config(std::nullopt);
    engine->start();
    // Without a profile the wait hook stays silent, so the skip line is the only sign that the
    // cycle has run.
    ASSERT_TRUE(events.wait_for_line("Sync skipped: no active project profile."));
    const auto asked = std::chrono::steady_clock::now();
    engine->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_TRUE(events.waits_started.empty());
    EXPECT_EQ(events.waits_cleared, 0);
    EXPECT_EQ(events.messages().back(), "Sync worker stopped.");
}

// The system volume is filtered out, so the station is reached but offers nothing to copy. The
// connected line follows the filter line because the listing itself proves the connection.
TEST_F(ServiceLoop, NoCameraVolumesGiveTheConnectionLinesThenTheWait) {
    station().create_volume("Macintosh HD");
    start(config());
    ASSERT_TRUE(wait_for_interval_wait());
    const std::string host = station().address();
    EXPECT_EQ(
        events.messages(),
        (std::vector<std::string>{
            fmt::format("Sync worker started ({}).", transfer_engine_label(TransferEngine::Sftp)),
            "Connecting to " + host + " via SSH...",
            "No eligible camera volumes found under /Volumes after "
            "filtering system volumes.",
            "Connected to " + host + ".", "No new camera drives detected.",
            "Waiting 5 minute(s) before the next drive scan..."}));
    // Both false entries are recorded before any stop() call, so the cycle itself leaves the
    // connection state at false.
    EXPECT_EQ(events.connection, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(engine->last_cycle().reached_station);
}

TEST_F(ServiceLoop, ListingFailureIsReportedAndTheServiceWaits) {
    RuntimeConfig cfg = config();
    cfg.ssh_password = "not the password";
    start(cfg);
    ASSERT_TRUE(wait_for_interval_wait());
    const auto messages = events.messages();
    const std::string auth = "SSH authentication failed for " + station().user() + "@" +
                             station().address() +
                             ". Check ssh_username and ssh_password in the project profile.";
    EXPECT_EQ(messages.at(2), auth);
    EXPECT_EQ(messages.at(3), "SSH connection failed: " + auth);
    EXPECT_EQ(messages.at(4), "Waiting 5 minute(s) before the next drive scan...");
    EXPECT_FALSE(engine->last_cycle().reached_station);
}

TEST_F(ServiceLoop, CycleCopiesEachVolumeAndAFailedOneDoesNotStopTheNext) {
    // Failed attempts are repeated, and without a pause between them the failing card does not
    // slow the test.
    options.retry_delay = 0ms;
    station().create_volume("A_CARD");
    station().create_volume("B_CARD");
    station().create_file("/Volumes/A_CARD/locked.MOV", "no read permission", 1700000000);
    // The file is still listed but cannot be read, so the card fails during the copy and not
    // during the scan.
    fs::permissions(station().host_path("/Volumes/A_CARD/locked.MOV"), fs::perms::none);
    station().create_file("/Volumes/B_CARD/DCIM/B.JPG", "picture", 1700000000);
    start(config());
    ASSERT_TRUE(wait_for_interval_wait());

    const auto messages = events.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& line) {
        return line.starts_with("Error: Sync failed for A_CARD. Reason: ");
    })) << ::testing::PrintToString(messages);
    // The seven bytes of "picture" round to 0.00 GB.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Success: B_CARD sync completed. Total size: 0.00 GB."),
              messages.end());
    EXPECT_EQ(test::read_file(local_file("B_CARD", "DCIM/B.JPG")), "picture");
    EXPECT_FALSE(fs::exists(local_file("A_CARD", "locked.MOV")));
    // A card is ejected only after its copy succeeded; the failed one stays mounted with its
    // files.
    EXPECT_TRUE(station().is_ejected("B_CARD"));
    EXPECT_TRUE(station().is_mounted("A_CARD"));
    const CycleSummary cycle = engine->last_cycle();
    // The summary lists each volume the cycle took up, in order, while copied holds only those
    // that succeeded.
    EXPECT_EQ(cycle.volumes, (std::vector<std::string>{"A_CARD", "B_CARD"}));
    EXPECT_EQ(cycle.copied, std::vector<std::string>{"B_CARD"});
}

TEST_F(ServiceLoop, ACardWhoseFolderCannotBeMadeFailsAloneAndTheNextIsCopied) {
    station().create_volume("A_CARD");
    station().create_volume("B_CARD");
    station().create_file("/Volumes/A_CARD/DCIM/A.JPG", "first", 1700000000);
    station().create_file("/Volumes/B_CARD/DCIM/B.JPG", "second", 1700000000);
    // A file where the card's folder would go.
    test::write_file(local_root() / "A_CARD", "in the way");
    start(config());
    ASSERT_TRUE(wait_for_interval_wait());

    // The same text must arrive in three places: the log line, the finished card and the failure
    // report sent to the server.
    const std::string reason = fmt::format(
        "Cannot create the card's folder {}: a file of that name is already there. "
        "Move or rename that file.",
        (local_root() / "A_CARD").string());
    const auto messages = events.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Error: Sync failed for A_CARD. Reason: " + reason),
              messages.end())
        << ::testing::PrintToString(messages);
    // The file in the way belongs to the user and must be neither replaced nor changed.
    EXPECT_EQ(test::read_file(local_root() / "A_CARD"), "in the way");
    EXPECT_TRUE(station().is_mounted("A_CARD"));
    EXPECT_EQ(test::read_file(local_file("B_CARD", "DCIM/B.JPG")), "second");
    EXPECT_TRUE(station().is_ejected("B_CARD"));
    EXPECT_EQ(engine->last_cycle().copied, std::vector<std::string>{"B_CARD"});

    const auto cards = events.finished_cards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].volume, "A_CARD");
    EXPECT_EQ(cards[0].result, CardResult::Failed);
    EXPECT_EQ(cards[0].reason, reason);
    EXPECT_FALSE(cards[0].ejected);
    const auto failed = server().requests("/api/session/fail");
    // Two cards ran but only one failed, so a second request would mean the good card was reported
    // as failed too.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].json()["error"], reason);
}

TEST_F(ServiceLoop, StopWhileListingEndsPromptlyAndCopiesNothing) {
    station().create_file("/Volumes/CARD/A.JPG", "picture", 1700000000);
    // The listing would take far longer than the bound below: only an
    // interrupted listing lets the stop return within it.
    station().set_command_delay(60s);
    start(config());
    ASSERT_TRUE(events.wait_for_line("Connecting to " + station().address() + " via SSH..."));
    const auto asked = std::chrono::steady_clock::now();
    engine->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    station().set_command_delay(0s);

    const auto messages = events.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Sync worker stopped.");
    // An interrupted listing must not pass for an empty one, which would log this line.
    EXPECT_EQ(std::find(messages.begin(), messages.end(), "No new camera drives detected."),
              messages.end());
    EXPECT_TRUE(station().is_mounted("CARD"));
    EXPECT_FALSE(fs::exists(local_file("CARD", "A.JPG")));
}

TEST_F(ServiceLoop, StopDuringTheIntervalWaitEndsTheWorkerAtOnce) {
    RuntimeConfig cfg = config();
    cfg.remote_ip = "";
    start(cfg);
    ASSERT_TRUE(wait_for_interval_wait());
    const auto names = test::thread_names();
    // Linux keeps at most 15 characters of a thread name, so the expected name ends in the middle
    // of a word.
    EXPECT_NE(std::find(names.begin(), names.end(), "SyncEngineWorke"), names.end());

    const auto asked = std::chrono::steady_clock::now();
    engine->stop();
    // The interval is counted in minutes, so returning within 3 s shows that stop() wakes the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(events.connection.back(), false);
    EXPECT_EQ(events.messages().back(), "Sync worker stopped.");
}

TEST_F(ServiceLoop, StartWhileRunningDoesNothingAndStartAfterStopRunsAgain) {
    RuntimeConfig cfg = config();
    cfg.remote_ip = "";
    start(cfg);
    // This call must leave the running worker alone. Three start() calls in this test therefore
    // give only two start lines.
    engine->start();
    ASSERT_TRUE(wait_for_interval_wait());
    engine->stop();
    engine->start();
    ASSERT_TRUE(
        events.wait_until([](const EngineEvents& e) { return e.waits_started.size() == 2; }));
    engine->stop();

    const auto messages = events.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         fmt::format("Sync worker started ({}).",
                                     transfer_engine_label(TransferEngine::Sftp))),
              2);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Sync worker stopped."), 2);
    EXPECT_EQ(events.waits_cleared, 2);
}

// stop() reports the stop and the lost connection even when there is no worker to end.
TEST_F(ServiceLoop, StopOfAnEngineNeverStartedReportsTheStop) {
    engine = make_engine();
    engine->stop();
    EXPECT_EQ(events.messages(), std::vector<std::string>{"Sync worker stopped."});
    EXPECT_EQ(events.connection, std::vector<bool>{false});
    // Dropping the engine here also checks that one never started can be destroyed, and leaves
    // TearDown nothing to stop.
    engine.reset();
}

}  // namespace
}  // namespace tavrel
