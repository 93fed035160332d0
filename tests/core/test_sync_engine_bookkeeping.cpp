// Progress and reporting bookkeeping against the recording reporting double.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/errors.hpp"
#include "support/engine_events.hpp"
#include "support/engine_fixture.hpp"
#include "support/reporting_double.hpp"
#include "support/sync_engine_probe.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::SyncEngineProbe;
using test::TempDir;

class Bookkeeping : public ::testing::Test {
protected:
    TempDir home{"tavrel-bookkeeping-home"};
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::ReportingDouble server;
    test::EngineEvents events;
    std::atomic<double> now{1000.0};
    std::unique_ptr<SyncEngineProbe> engine;
    ReporterPtr reporter;
    std::string session_id;

    void SetUp() override {
        SyncEngineOptions options;
        options.monotonic_clock = [this] { return now.load(); };
        // Nothing listens on port 1: an eject fails at once.
        options.force_system_ssh = true;
        options.system_ssh_known_hosts_path = home / "known_hosts";
        engine = std::make_unique<SyncEngineProbe>(events.callbacks(), options);
        reporter = engine->_get_saas_reporter(config());
        session_id = reporter->session_start("CARD", std::nullopt, 100).value_or("");
        ASSERT_FALSE(session_id.empty());
    }

    RuntimeConfig config() const {
        return {.license_id = "PRJ-1",
                .profile_name = "Test",
                .remote_ip = "127.0.0.1:1",
                .ssh_username = "op",
                .ssh_password = "pw",
                .check_interval_mins = 5,
                .saas_api_url = server.base_url(),
                .local_target_folder = "",
                .profile_id = "test"};
    }

    std::vector<std::string> paths() const { return server.paths_except("/api/session/start"); }
    std::vector<std::size_t> batch_sizes() const { return server.file_batch_sizes(); }

    void record(int count) {
        for (int i = 0; i < count; ++i) {
            engine->_record_transfer_log(
                reporter, session_id, "CARD", fmt::format("/Volumes/CARD/{}.MOV", i),
                fmt::format("/footage/CARD/{}.MOV", i), 10 + i, TransferAction::Copy);
        }
    }
};

TEST_F(Bookkeeping, InterruptionSendsBufferedRecordsThenFailsTheSession) {
    engine->_set_active_session_id(session_id);
    const auto generation = engine->state()._reports.generation().load();
    record(7);
    engine->_handle_transfer_interrupt("CARD", reporter, session_id);

    EXPECT_EQ(paths(), (std::vector<std::string>{"/api/session/log_file", "/api/session/fail"}));
    EXPECT_EQ(batch_sizes(), std::vector<std::size_t>{7});
    EXPECT_EQ(server.requests("/api/session/fail")[0].json()["error"], "Sync interrupted by user.");
    EXPECT_EQ(events.messages(), std::vector<std::string>{"Sync interrupted for CARD."});
    EXPECT_EQ(engine->state()._reports.generation().load(), generation + 1);
    EXPECT_FALSE(engine->is_transfer_active());
}

TEST_F(Bookkeeping, FileProgressIsThrottledPerFile) {
    const auto generation = engine->state()._reports.generation().load();
    auto progress =
        engine->_make_transfer_progress_reporter(1000, 500, 2000, reporter, session_id, generation);
    progress(100);  // first call: operator update and a server report
    now = now + 0.5;
    progress(200);  // within a second: nothing
    now = now + 0.6;
    progress(400);  // operator update; server report held for 5 s
    EXPECT_EQ(events.file_percent, (std::vector<double>{10.0, 40.0}));
    EXPECT_EQ(events.total_percent, (std::vector<double>{30.0, 45.0}));
    EXPECT_EQ(engine->state()._sync_bytes_transferred.load(), 900);
    ASSERT_TRUE(engine->state()._reports.wait_idle(30s));
    EXPECT_EQ(server.requests("/api/session/progress").size(), 1u);

    auto empty_file =
        engine->_make_transfer_progress_reporter(0, 900, 2000, reporter, session_id, generation);
    empty_file(0);
    EXPECT_EQ(events.file_percent.size(), 2u);  // a file of size 0 never moves the file bar
}

TEST_F(Bookkeeping, FailedEjectStillCompletesWithEjectTimeEqualToEndTime) {
    engine->_set_active_session_id(session_id);
    engine->_emit_total_progress(80.0);
    VolumeJob job("CARD", {}, config());
    job.reporter = reporter;
    job.session_id = session_id;
    job.sync_start_iso = "2026-03-14T09:00:00+00:00";
    engine->_finalize_volume_sync_success(job, 5368709120);

    EXPECT_EQ(paths(),
              (std::vector<std::string>{"/api/session/notify_event", "/api/session/progress",
                                        "/api/session/complete"}));
    const auto complete = server.requests("/api/session/complete")[0].json();
    EXPECT_EQ(complete["eject_time"], complete["end_time"]);
    EXPECT_EQ(complete["start_time"], "2026-03-14T09:00:00+00:00");
    EXPECT_EQ(complete["total_size_bytes"], 5368709120);
    EXPECT_EQ(server.requests("/api/session/notify_event")[0].json()["event"], "end");
    EXPECT_EQ(server.requests("/api/session/progress")[0].json()["progress_percent"], 80.0);

    ASSERT_EQ(events.ejects.size(), 1u);
    EXPECT_FALSE(events.ejects[0].success);
    EXPECT_TRUE(events.ejects[0].automatic);
    EXPECT_EQ(events.ejects[0].error, "Failed to eject CARD.");
    const auto messages = events.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("Safe eject failed for CARD: ", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], "Success: CARD sync completed. Total size: 5.00 GB.");
    EXPECT_EQ(events.file_percent.back(), 100.0);
    EXPECT_EQ(events.total_percent.back(), 100.0);
    EXPECT_FALSE(engine->is_transfer_active());
}

}  // namespace
}  // namespace tavrel
