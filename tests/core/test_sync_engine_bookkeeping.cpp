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
        return {{"license_id", "PRJ-1"},
                {"profile_name", "Test"},
                {"remote_ip", "127.0.0.1:1"},
                {"ssh_username", "op"},
                {"ssh_password", "pw"},
                {"check_interval_mins", 5},
                {"saas_api_url", server.base_url()},
                {"local_target_folder", ""},
                {"_profile_id", "test"}};
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            if (r.path != "/api/session/start") out.push_back(r.path);
        }
        return out;
    }

    std::vector<std::size_t> batch_sizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& r : server.requests("/api/session/log_file")) {
            sizes.push_back(r.json()["entries"].size());
        }
        return sizes;
    }

    void record(int count) {
        for (int i = 0; i < count; ++i) {
            engine->_record_transfer_log(
                reporter, session_id, "CARD", fmt::format("/Volumes/CARD/{}.MOV", i),
                fmt::format("/footage/CARD/{}.MOV", i), 10 + i, TransferAction::Copy);
        }
    }
};

TEST_F(Bookkeeping, RecordsGoOutInBatchesOfTwentyAndTheRestWhenForced) {
    record(45);
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{20, 20}));
    engine->_flush_transfer_logs(reporter, session_id);
    EXPECT_EQ(batch_sizes().size(), 2u);
    engine->_flush_transfer_logs(reporter, session_id, true);
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{20, 20, 5}));

    const auto first = server.requests("/api/session/log_file")[0].json()["entries"][0];
    EXPECT_EQ(first.dump(),
              R"({"drive_name":"CARD","source_path":"/Volumes/CARD/0.MOV",)"
              R"("target_path":"/footage/CARD/0.MOV","file_size":10,"action":"COPY"})");
    engine->_flush_transfer_logs(reporter, session_id, true);  // empty: nothing sent
    EXPECT_EQ(batch_sizes().size(), 3u);
}

TEST_F(Bookkeeping, InterruptionSendsBufferedRecordsThenFailsTheSession) {
    engine->_set_active_session_id(session_id);
    const auto generation = engine->state()._saas_progress_generation.load();
    record(7);
    engine->_handle_transfer_interrupt("CARD", reporter, session_id);

    EXPECT_EQ(paths(), (std::vector<std::string>{"/api/session/log_file", "/api/session/fail"}));
    EXPECT_EQ(batch_sizes(), std::vector<std::size_t>{7});
    EXPECT_EQ(server.requests("/api/session/fail")[0].json()["error"], "Sync interrupted by user.");
    EXPECT_EQ(events.messages(), std::vector<std::string>{"Sync interrupted for CARD."});
    EXPECT_EQ(engine->state()._saas_progress_generation.load(), generation + 1);
    EXPECT_FALSE(engine->is_transfer_active());
}

TEST_F(Bookkeeping, DisabledReporterCollectsAndDropsRecords) {
    RuntimeConfig cfg = config();
    cfg["license_id"] = "";
    cfg["_profile_id"] = "";
    const auto disabled = engine->_get_saas_reporter(cfg);
    ASSERT_FALSE(disabled->enabled());
    for (int i = 0; i < 25; ++i) {
        engine->_record_transfer_log(disabled, "sid", "CARD", "/Volumes/CARD/x", "/x", 1,
                                     TransferAction::Skip);
    }
    engine->_flush_transfer_logs(disabled, "sid", true);
    engine->_maybe_report_saas_progress(disabled, "sid", true);
    EXPECT_TRUE(paths().empty());
    EXPECT_TRUE(engine->state()._transfer_log_buffer.empty());
}

TEST_F(Bookkeeping, SpeedIsTheRateSinceThePreviousSample) {
    EXPECT_EQ(engine->_compute_instant_speed_mbs(5000), 0.0);  // first sample
    now = now + 2.0;
    EXPECT_DOUBLE_EQ(engine->_compute_instant_speed_mbs(5000 + 20971520), 10.0);
    EXPECT_EQ(engine->_compute_instant_speed_mbs(0), 0.0);
}

TEST_F(Bookkeeping, UnforcedReportsAreHeldBackForTwoSeconds) {
    engine->_maybe_report_saas_progress(reporter, session_id);
    now = now + 1.5;
    engine->_maybe_report_saas_progress(reporter, session_id);
    now = now + 0.5;
    engine->_maybe_report_saas_progress(reporter, session_id);
    engine->_maybe_report_saas_progress(reporter, session_id, true);
    EXPECT_EQ(server.requests("/api/session/progress").size(), 3u);
    engine->_maybe_report_saas_progress(reporter, "", true);
    EXPECT_EQ(server.requests("/api/session/progress").size(), 3u);
}

TEST_F(Bookkeeping, BackgroundReportsKeepOnlyTheNewestOfTheCurrentGeneration) {
    const auto generation = engine->state()._saas_progress_generation.load();
    server.set_reply("/api/session/progress", Reply::Stall);
    for (double percent : {10.0, 20.0, 30.0}) {
        engine->_emit_total_progress(percent);
        engine->_maybe_report_saas_progress(reporter, session_id, true, true, generation);
        std::this_thread::sleep_for(100ms);  // the first one is in flight, stalled
    }
    server.set_reply("/api/session/progress", Reply::Normal);
    ASSERT_TRUE(engine->state()._progress_poster.wait_idle(30s));
    const auto sent = server.requests("/api/session/progress");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].json()["progress_percent"], 10.0);
    EXPECT_EQ(sent[1].json()["progress_percent"], 30.0);

    // A pending report whose volume has since been settled is dropped, and
    // so is one asked for afterwards with the old generation.
    server.set_reply("/api/session/progress", Reply::Stall);
    engine->_maybe_report_saas_progress(reporter, session_id, true, true, generation);
    std::this_thread::sleep_for(100ms);
    engine->_maybe_report_saas_progress(reporter, session_id, true, true, generation);
    engine->_invalidate_saas_progress_reports();
    server.set_reply("/api/session/progress", Reply::Normal);
    engine->_maybe_report_saas_progress(reporter, session_id, true, true, generation);
    ASSERT_TRUE(engine->state()._progress_poster.wait_idle(30s));
    EXPECT_EQ(server.requests("/api/session/progress").size(), 3u);
}

// The poster never leaves a thread behind a server that does not answer: a
// stop ends the report in flight (well before the reporter's own time-out),
// and dropping the engine ends the next one and joins the thread.
TEST_F(Bookkeeping, StopEndsTheReportInFlightAndDroppingTheEngineJoinsThePoster) {
    const auto generation = engine->state()._saas_progress_generation.load();
    const auto in_flight = [this](std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            if (server.requests("/api/session/progress").size() >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    server.set_reply("/api/session/progress", Reply::Stall);
    engine->_maybe_report_saas_progress(reporter, session_id, true, true, generation);
    ASSERT_TRUE(in_flight(1));
    engine->_request_stop();
    EXPECT_TRUE(engine->state()._progress_poster.wait_idle(5s));

    engine->_maybe_report_saas_progress(reporter, session_id, true, true, generation);
    ASSERT_TRUE(in_flight(2));
    engine.reset();
    for (const auto& name : test::thread_names())
        EXPECT_EQ(name.find("SaasProgress"), std::string::npos) << name;
}

TEST_F(Bookkeeping, FileProgressIsThrottledPerFile) {
    const auto generation = engine->state()._saas_progress_generation.load();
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
    ASSERT_TRUE(engine->state()._progress_poster.wait_idle(30s));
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

TEST(UserInterrupt, OnlyTheRuntimeErrorOfAStopCounts) {
    EXPECT_TRUE(SyncEngineProbe::_is_user_interrupt(RuntimeError("Sync interrupted by user.")));
    EXPECT_FALSE(SyncEngineProbe::_is_user_interrupt(std::runtime_error("interrupted by user")));
    EXPECT_FALSE(SyncEngineProbe::_is_user_interrupt(RuntimeError("Connection reset")));
}

}  // namespace
}  // namespace tavrel
