// A station that falls silent never stalls the service, and a stop is prompt
// in every phase, against the capture-station double: frozen mid-file (with
// either transfer) and frozen mid-command give the no-data line and the usual
// retry; stop()
// returns at once during connect, scan, copy, eject and the retry pause.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/engine_fixture.hpp"
#include "support/silent_listener.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EngineEvents;
using test::EngineTest;
using Clock = std::chrono::steady_clock;

const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);

// Far longer than any stop may take: only keeps a broken stop from hanging
// the suite. The figures themselves are printed and measured by the
// stall_and_stop benchmark.
constexpr auto HANG_GUARD = 20s;
constexpr std::uint64_t CLIP_BYTES = 384ull << 20;
const std::string NO_DATA_LINE = "No data from the capture station for 2 s.";

bool has_line_containing(const EngineEvents& events, const std::string& part) {
    for (const auto& line : events.messages())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// True while an rsync on the station sends files ("rsync --server --sender"),
// seen from this machine's process table, which holds the station's
// processes too. The local ssh that asks for it carries the same words and
// is left out: it runs before the station's session exists.
bool station_rsync_sending() {
    // Processes end while the table is read: no step may throw.
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        std::string cmdline;
        try {
            std::ifstream in(it->path() / "cmdline", std::ios::binary);
            cmdline.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
            continue;  // the process ended as it was read
        }
        const std::string program = fs::path(cmdline.substr(0, cmdline.find('\0'))).filename();
        if (program == "ssh") continue;
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find("rsync") != std::string::npos &&
            cmdline.find("--server") != std::string::npos &&
            cmdline.find("--sender") != std::string::npos)
            return true;
    }
    return false;
}

class StallAndStop : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        options.no_progress_limit = 2s;
    }

    void TearDown() override {
        station().thaw_sessions();
        station().kill_sessions();
        station().set_command_delay(0s);
        station().set_eject_delay(0s);
        station().remove_volume("CARD");
        EngineTest::TearDown();
    }

    // Freezes the station's sessions once the copy has moved its first bytes.
    // rsync reports its progress of a file only as the file ends, so for
    // rsync the sign is the station's sending rsync at work: freezing any
    // earlier (the engine's own 0 % while it sets the card up) would catch
    // only sessions that rsync does not use.
    void freeze_mid_file(SyncEngine& engine) {
        const bool rsync = options.transfer_engine == TransferEngine::Rsync;
        const auto moving = [&engine](const EngineEvents&) {
            return engine.transfer_progress().bytes_done > 0;
        };
        const auto deadline = Clock::now() + 120s;
        while (!(rsync ? station_rsync_sending() : events.wait_until(moving, 0s)) &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        station().freeze_sessions();
    }
};

// Frozen mid-file, once per transfer: the SFTP client's own wait and the
// rsync child's silence both end at the no-progress limit.
class FrozenMidFile : public StallAndStop, public ::testing::WithParamInterface<TransferEngine> {};

TEST_P(FrozenMidFile, FailsTheAttemptAndANewConnectionCopiesEverything) {
    options.transfer_engine = GetParam();
    const auto clip = station().create_random_file("/Volumes/CARD/CLIP/A001.MOV", CLIP_BYTES, 9);
    // The eject takes the card's files away from the station.
    const std::string original = test::read_file(clip);
    auto engine = make_engine();
    engine->set_active_config(config());
    engine->start();
    freeze_mid_file(*engine);
    // The first connection stays frozen; the retry opens a new one.
    ASSERT_TRUE(events.wait_for_line("Success: CARD sync completed. Total size: 0.38 GB.", 180s))
        << fmt::format("{}", fmt::join(events.messages(), "\n"));
    engine->stop();
    EXPECT_TRUE(has_line_containing(events, NO_DATA_LINE))
        << fmt::format("{}", fmt::join(events.messages(), "\n"));
    const char* transfer = GetParam() == TransferEngine::Rsync ? "Rsync" : "SFTP";
    EXPECT_TRUE(has_line_containing(events, fmt::format("{} attempt 2/3 for CARD", transfer)));
    EXPECT_EQ(fs::file_size(local_file("CARD", "CLIP/A001.MOV")), CLIP_BYTES);
    EXPECT_TRUE(test::read_file(local_file("CARD", "CLIP/A001.MOV")) == original);
    EXPECT_TRUE(station().is_ejected("CARD"));
}

INSTANTIATE_TEST_SUITE_P(BothTransfers, FrozenMidFile,
                         ::testing::Values(TransferEngine::Sftp, TransferEngine::Rsync),
                         [](const ::testing::TestParamInfo<TransferEngine>& info) {
                             return info.param == TransferEngine::Sftp ? "Sftp" : "Rsync";
                         });

// Without a reporting session the transfer itself must count as active, on
// every transport, or the manual eject could pull the card mid-copy.
class ActiveTransfer : public StallAndStop, public ::testing::WithParamInterface<TransferEngine> {};

TEST_P(ActiveTransfer, ACopyWithoutReportingRefusesTheManualEject) {
    options.transfer_engine = GetParam();
    options.no_progress_limit = 120s;
    station().create_random_file("/Volumes/CARD/CLIP/A001.MOV", CLIP_BYTES, 9);
    RuntimeConfig unreported = config();
    unreported.license_id.clear();
    unreported.profile_id.clear();
    auto engine = make_engine();
    engine->set_active_config(unreported);
    EXPECT_FALSE(engine->is_transfer_active());
    engine->start();
    freeze_mid_file(*engine);
    EXPECT_TRUE(engine->is_transfer_active());
    const EjectResult eject = engine->manual_eject_volume("CARD");
    EXPECT_FALSE(eject.success);
    EXPECT_EQ(eject.error, "A transfer is currently active. Stop it before ejecting disks.");
    EXPECT_FALSE(engine->run_manual_eject_async("CARD"));
    EXPECT_FALSE(engine->is_ejecting());
    EXPECT_TRUE(station().is_mounted("CARD"));
    engine->stop();
    EXPECT_FALSE(engine->is_transfer_active());
}

INSTANTIATE_TEST_SUITE_P(AllTransfers, ActiveTransfer,
                         ::testing::Values(TransferEngine::Sftp, TransferEngine::LibsshSftp,
                                           TransferEngine::Rsync),
                         [](const ::testing::TestParamInfo<TransferEngine>& info) {
                             switch (info.param) {
                                 case TransferEngine::Sftp:
                                     return "Sftp";
                                 case TransferEngine::LibsshSftp:
                                     return "LibsshSftp";
                                 default:
                                     return "Rsync";
                             }
                         });

TEST_F(StallAndStop, FrozenRemoteCommandGivesTheNoDataLine) {
    station().create_file("/Volumes/CARD/DCIM/IMG_0001.JPG", "frame");
    // The listing waits on the station; the station then falls silent.
    station().set_command_delay(1s);
    auto engine = make_engine();
    engine->set_active_config(config());
    // Frozen once the engine has logged in, while the listing still waits:
    // a slow login must not leave the station unfrozen.
    const auto logins = [this] {
        const std::string log = station().sshd_log();
        std::size_t count = 0;
        for (auto at = log.find("Accepted password"); at != std::string::npos;
             at = log.find("Accepted password", at + 1))
            ++count;
        return count;
    };
    const std::size_t earlier = logins();
    std::thread freezer([&] {
        const auto deadline = Clock::now() + 60s;
        while (logins() == earlier && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        station().freeze_sessions();
    });
    const auto result = engine->activate_and_scan();
    freezer.join();
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.error.find(NO_DATA_LINE), std::string::npos) << result.error;
}

// stop() in each phase of the service: it returns promptly and the engine
// reports the stop.
TEST_F(StallAndStop, StopReturnsPromptlyInEveryPhase) {
    // Each phase waits on a station that is slow, not silent for the limit.
    options.no_progress_limit = ssh::NO_PROGRESS_LIMIT;
    test::SilentListener silent;
    struct Case {
        const char* phase;
        std::function<void(StallAndStop&, RuntimeConfig&)> arrange;
        // Returns once the engine is in the phase.
        std::function<void(StallAndStop&, SyncEngine&)> reach;
    } cases[] = {
        {"connect",
         [&silent](StallAndStop&, RuntimeConfig& cfg) {
             cfg.remote_ip = fmt::format("127.0.0.1:{}", silent.port());
         },
         [](StallAndStop&, SyncEngine&) { std::this_thread::sleep_for(1s); }},
        {"scan",
         [this](StallAndStop&, RuntimeConfig&) {
             station().create_file("/Volumes/CARD/DCIM/IMG_0001.JPG", "frame");
             station().set_command_delay(60s);
         },
         [](StallAndStop&, SyncEngine&) { std::this_thread::sleep_for(1500ms); }},
        {"copy",
         [this](StallAndStop&, RuntimeConfig&) {
             station().create_random_file("/Volumes/CARD/CLIP/A001.MOV", CLIP_BYTES, 3);
         },
         [](StallAndStop&, SyncEngine& engine) {
             const auto deadline = Clock::now() + 120s;
             while (engine.transfer_progress().bytes_done == 0 && Clock::now() < deadline)
                 std::this_thread::sleep_for(2ms);
         }},
        {"eject",
         [this](StallAndStop&, RuntimeConfig&) {
             station().create_file("/Volumes/CARD/DCIM/IMG_0001.JPG", "frame");
             station().set_eject_delay(60s);
         },
         [this](StallAndStop&, SyncEngine&) {
             events.wait_until(
                 [](const EngineEvents& e) {
                     for (const auto& p : e.total_percent)
                         if (p >= 100.0) return true;
                     return false;
                 },
                 120s);
             std::this_thread::sleep_for(500ms);
         }},
        {"retry pause",
         [this](StallAndStop&, RuntimeConfig&) {
             options.retry_delay = 60s;
             const auto file = station().create_file("/Volumes/CARD/DCIM/IMG_0001.JPG", "x");
             fs::permissions(file, fs::perms::none);  // unreadable: the attempt fails
         },
         [this](StallAndStop&, SyncEngine&) {
             events.wait_until(
                 [](const EngineEvents& e) {
                     for (const auto& line : e.lines)
                         if (line.find("SFTP error") != std::string::npos) return true;
                     return false;
                 },
                 120s);
             std::this_thread::sleep_for(500ms);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        RuntimeConfig cfg = config();
        c.arrange(*this, cfg);
        auto engine = make_engine();
        engine->set_active_config(cfg);
        engine->start();
        c.reach(*this, *engine);
        const auto t0 = Clock::now();
        engine->stop();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        std::printf("[ figure ] stop() during %s returned after %lld ms\n", c.phase,
                    static_cast<long long>(took.count()));
        EXPECT_LT(took, HANG_GUARD);
        EXPECT_TRUE(events.wait_for_line("Sync worker stopped.", 5s));
        engine.reset();
        station().set_command_delay(0s);
        station().set_eject_delay(0s);
        station().kill_sessions();
        station().remove_volume("CARD");
        fs::remove_all(local_root() / "CARD");
        options.retry_delay = std::chrono::seconds(NETWORK_RETRY_DELAY_SEC);
        std::lock_guard lock(events.mutex);
        events.lines.clear();
        events.total_percent.clear();
    }
}

TEST_F(StallAndStop, EngineDroppedWhileAnActivationWaitsCancelsAndJoinsIt) {
    test::SilentListener silent;
    RuntimeConfig cfg = config();
    cfg.remote_ip = fmt::format("127.0.0.1:{}", silent.port());
    auto engine = make_engine();
    engine->set_active_config(cfg);
    ASSERT_TRUE(engine->run_activation_async());
    std::this_thread::sleep_for(500ms);
    const auto t0 = Clock::now();
    engine.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    std::printf("[ figure ] dropping the engine during Activate & Scan took %lld ms\n",
                static_cast<long long>(took.count()));
    EXPECT_LT(took, HANG_GUARD);
    // Joined, not detached: no engine thread is left in the process.
    for (const auto& name : test::thread_names()) {
        EXPECT_EQ(name.find("Activation"), std::string::npos) << name;
        EXPECT_EQ(name.find("SyncEngine"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace tavrel
