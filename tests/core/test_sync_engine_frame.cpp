/*
 * Tests the sync engine's outer frame: the progress and log callbacks, the checks made before any
 * connection, the activation thread and the shell quoting. No station is needed, because the
 * engine tests stop at a missing profile, an incomplete or blank input, a missing rsync or a
 * callback the test itself holds back. Callbacks write into a recorder owned by the fixture, and
 * the tests compare what it gathered with the values the calls returned. Where an activation runs
 * on its own thread, promises and futures order it against the test, so a callback must be let go
 * before the engine is expected to end.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/sync_engine.hpp"
#include "core/sync_engine/engine_hooks.hpp"
#include "core/sync_engine/shell_quote.hpp"
#include "support/engine_events.hpp"
#include "support/login_config.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The result is a moment that reads as the given clock time in whatever zone the machine uses,
// since mktime takes the fields as local time. The date is fixed at 14 March 2026, as tm_mon
// counts from zero.
std::chrono::system_clock::time_point local_time(int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 14;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value makes mktime work out itself whether daylight saving applies; a fixed 0 or
    // 1 could shift the hour in some zones.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Member order matters: home_env reads the path of home, so home comes first, and on destruction
// HOME is put back before its folder goes. An engine local to a test body ends before the fixture
// does, so its callbacks never outlive the recorder.
class EngineFrame : public ::testing::Test {
protected:
    TempDir home{"tavrel-frame-home"};
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::EngineEvents recorded;
};

// The card keeps the clamped total it was given back for its reports.
TEST_F(EngineFrame, ProgressIsClampedAndTheClampedValueGivenBack) {
    const EngineHooks hooks(recorded.callbacks(), SyncEngineOptions{});
    EXPECT_EQ(hooks.emit_total_progress(150), 100.0);
    EXPECT_EQ(hooks.emit_file_progress(-3), 0.0);
    EXPECT_EQ(hooks.emit_file_progress(42.5), 42.5);
    EXPECT_EQ(recorded.total_percent, std::vector<double>{100.0});
    EXPECT_EQ(recorded.file_percent, (std::vector<double>{0.0, 42.5}));
    // A total of 0 after 100 is passed on as it is: the value is clamped to its range but not kept
    // from falling.
    EXPECT_EQ(hooks.emit_total_progress(-1), 0.0);
    EXPECT_EQ(recorded.total_percent, (std::vector<double>{100.0, 0.0}));
}

TEST_F(EngineFrame, LogLineCarriesLocalTimeInFront) {
    SyncEngineOptions options;
    // The fixed clock makes the prefix predictable, and the single digits 9, 5 and 3 show that
    // each part is padded to two places.
    options.wall_clock = [] { return local_time(9, 5, 3); };
    SyncEngine engine(recorded.callbacks(), options);
    engine.start();
    // The line may arrive after start() has returned. The fatal assertion also guards the lines[0]
    // below, which would be undefined on an empty list.
    ASSERT_TRUE(recorded.wait_until([](const auto& e) { return !e.lines.empty(); }));
    engine.stop();
    EXPECT_EQ(recorded.lines[0], fmt::format("[09:05:03] Sync worker started ({}).",
                                             transfer_engine_label(TransferEngine::Sftp)));
}

TEST_F(EngineFrame, EngineKeepsItsOwnCopyOfTheConfiguration) {
    SyncEngine engine;
    RuntimeConfig config = test::login_config("10.0.0.5", "op", "pw");
    engine.set_active_config(config);
    // Had the engine kept a reference, these blanks would turn the error below into the one for
    // incomplete SSH settings.
    config.ssh_username = "";
    config.remote_ip = "";
    // Its own copy is complete: the eject gets as far as the volume name.
    EXPECT_EQ(engine.manual_eject_volume("  ").error, "No remote disk selected.");
}

TEST_F(EngineFrame, UnsetOrClearedConfigurationLeavesNoProfile) {
    // The first pass never sets a configuration, the second sets one and takes it away again; both
    // must end in the same error for the scan and for the eject.
    for (const bool set_then_cleared : {false, true}) {
        SyncEngine engine;
        if (set_then_cleared) {
            engine.set_active_config(test::login_config("x", "", ""));
            engine.set_active_config(std::nullopt);
        }
        const auto activation = engine.activate_and_scan();
        EXPECT_FALSE(activation.success);
        EXPECT_EQ(activation.error, "No active project profile selected.");
        const auto eject = engine.manual_eject_volume("CARD");
        EXPECT_FALSE(eject.success);
        EXPECT_EQ(eject.error, "No active project profile selected.");
    }
}

TEST_F(EngineFrame, IncompleteSshSettingsFailBeforeConnecting) {
    SyncEngine engine(recorded.callbacks());
    // A user name made only of blanks counts as missing, so the test is on the trimmed text and
    // not on the bare length.
    engine.set_active_config(test::login_config(" 10.0.0.5 ", "  ", "pw"));
    EXPECT_EQ(engine.activate_and_scan().error,
              "Incomplete SSH configuration in the active profile.");
    EXPECT_EQ(engine.manual_eject_volume("CARD").error,
              "Incomplete SSH configuration in the active profile.");
    // With both the settings and the volume name unusable, the name is what gets reported, so it
    // is checked before the settings.
    EXPECT_EQ(engine.manual_eject_volume("  ").error, "No remote disk selected.");
    EXPECT_TRUE(recorded.lines.empty());
}

TEST_F(EngineFrame, ManualEjectWithoutNameStartsNothing) {
    SyncEngine engine(recorded.callbacks());
    // Three blanks are no name. The refusal shows only in the return value, and no eject result is
    // delivered for it.
    EXPECT_FALSE(engine.run_manual_eject_async("   "));
    EXPECT_FALSE(engine.is_ejecting());
    EXPECT_TRUE(recorded.ejects.empty());
}

TEST_F(EngineFrame, RsyncEngineNeedsRsyncOnPath) {
    TempDir empty_bin;
    // PATH points at a folder without programs, so an rsync installed on the machine is not found.
    // The variable is restored before the folder is removed, as it is declared later.
    test::ScopedEnv path("PATH", empty_bin.path().string());
    SyncEngineOptions options;
    options.transfer_engine = TransferEngine::Rsync;
    SyncEngine engine(recorded.callbacks(), options);
    engine.set_active_config(test::login_config("127.0.0.1:1", "op", "pw"));
    EXPECT_FALSE(engine.activate_and_scan().success);
    // A failed connection would be unsuccessful too, so the one log line is what proves that the
    // missing program ended the activation.
    ASSERT_EQ(recorded.lines.size(), 1u);
    EXPECT_NE(recorded.lines[0].find("] Sync skipped: rsync is not installed or not on PATH."),
              std::string::npos);
}

TEST_F(EngineFrame, ActivationThreadIsNamedAndCompletesOnce) {
    std::promise<std::string> name;
    SyncCallbacks callbacks = recorded.callbacks();
    callbacks.on_activation_complete = [&](const ActivationResult& result) {
        char buffer[32] = {};
        // Linux thread names hold 15 characters and a terminating zero, which is why the name
        // expected below stops at "SyncEngineActiv", exactly 15 long.
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        EXPECT_EQ(result.error, "No active project profile selected.");
        // A promise takes one value; a second completion would throw here instead of passing
        // unnoticed.
        name.set_value(buffer);
    };
    SyncEngine engine(callbacks);
    ASSERT_TRUE(engine.run_activation_async());
    auto future = name.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "SyncEngineActiv");
}

TEST_F(EngineFrame, SecondActivationIsRefusedWhileTheFirstRuns) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> completions{0};
    SyncCallbacks callbacks;
    callbacks.on_activation_complete = [&](const ActivationResult&) {
        // Holding the callback keeps the activation running, since is_activating() stays true
        // until the callback has returned.
        released.wait();
        ++completions;
    };
    SyncEngine engine(callbacks);
    ASSERT_TRUE(engine.run_activation_async());
    // These two checks are not fatal on purpose of order: leaving the test before release is set
    // would make the engine's end wait for a callback that never returns.
    EXPECT_TRUE(engine.is_activating());
    EXPECT_FALSE(engine.run_activation_async());
    release.set_value();
    // Waits at most 500 times 10 ms, about five seconds, so a stuck activation fails the test
    // rather than hanging here.
    for (int i = 0; i < 500 && engine.is_activating(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(engine.is_activating());
    EXPECT_EQ(completions.load(), 1);
}

TEST_F(EngineFrame, DroppingTheEngineWaitsForARunningActivation) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto finished = std::make_shared<std::promise<ActivationResult>>();
    SyncCallbacks callbacks;
    callbacks.on_log = [](const std::string&) {};
    callbacks.on_activation_complete = [released, finished](const ActivationResult& result) {
        released.wait();
        finished->set_value(result);
    };
    auto result = finished->get_future();
    // Declared outside the block because it must outlive the engine and be joined afterwards;
    // destroying a thread that is still joinable ends the program.
    std::thread releaser;
    {
        SyncEngine engine(callbacks);
        ASSERT_TRUE(engine.run_activation_async());
        // Released only once the engine is being dropped.
        releaser = std::thread([&release] {
            // The pause gives the test time to leave the block, so the engine's destructor is
            // already waiting when the callback is let go.
            std::this_thread::sleep_for(200ms);
            release.set_value();
        });
    }
    releaser.join();
    // The engine's end joined the activation: its result is already there.
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(result.get().error, "No active project profile selected.");
}

// A single quote cannot stand inside single quotes, so the word is closed, the quote added in
// double quotes and the word opened again: Bob's becomes 'Bob'"'"'s'. An empty word needs '' or it
// would vanish from the command, and bytes outside ASCII are quoted as well.
TEST(QuotePosixShell, QuotesOnlyWhatNeedsIt) {
    const struct {
        std::string word;
        std::string quoted;
    } cases[] = {
        {"/Volumes/EOS_DIGITAL", "/Volumes/EOS_DIGITAL"},
        {"a@b%c+d=e:f,g.h/i-j_k", "a@b%c+d=e:f,g.h/i-j_k"},
        {"", "''"},
        {"/Volumes/NO NAME", "'/Volumes/NO NAME'"},
        {"/Volumes/Bob's Card", "'/Volumes/Bob'\"'\"'s Card'"},
        {"$(rm -rf ~)", "'$(rm -rf ~)'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_posix_shell(c.word), c.quoted) << c.word;
}

}  // namespace
}  // namespace tavrel
