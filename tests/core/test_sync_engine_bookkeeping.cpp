// Progress and reporting bookkeeping against the recording reporting double.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/errors.hpp"
#include "core/sync_engine/volume_copy.hpp"
#include "support/card_rig.hpp"
#include "support/engine_events.hpp"
#include "support/memory_transport.hpp"
#include "support/reporting_double.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;
using test::TempDir;

// Joins one card to a reporting server double, an event recorder and a clock moved by hand. The
// member order matters: the rig's callbacks and clock refer to events and now, so it is declared
// after them and destroyed before them.
class Bookkeeping : public ::testing::Test {
protected:
    TempDir home{"tavrel-bookkeeping-home"};
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::ReportingDouble server;
    test::EngineEvents events;
    // Seconds, read by the engine through monotonic_clock. Tests add to it instead of sleeping,
    // and it is atomic so that another thread may read it meanwhile.
    std::atomic<double> now{1000.0};
    std::unique_ptr<test::CardRig> rig;
    ReporterPtr reporter;
    std::string session_id;

    void SetUp() override {
        SyncEngineOptions options;
        options.monotonic_clock = [this] { return now.load(); };
        // Nothing listens on port 1: an eject fails at once.
        options.force_system_ssh = true;
        options.system_ssh_known_hosts_path = home / "known_hosts";
        rig = std::make_unique<test::CardRig>(events.callbacks(), options);
        reporter = get_saas_reporter(config());
        // Each test therefore begins with one start request already on the server. A refused
        // session gives an empty id, which ends the setup.
        session_id = reporter->session_start("CARD", std::nullopt, 100).value_or("");
        ASSERT_FALSE(session_id.empty());
    }

    RuntimeConfig config() const { return test::unreachable_station_config(server.base_url()); }

    std::vector<std::string> paths() const { return server.paths_except("/api/session/start"); }
    std::vector<std::size_t> batch_sizes() const { return server.file_batch_sizes(); }

    // A card with no files yet, copied into a folder of its own.
    VolumeJob card_job() {
        const fs::path folder = home / "footage" / "CARD";
        fs::create_directories(folder);
        VolumeJob job("CARD", folder, config());
        job.reporter = reporter;
        job.session_id = session_id;
        job.sync_start_iso = utc_now_iso();
        return job;
    }
};

TEST_F(Bookkeeping, InterruptionSendsBufferedRecordsThenFailsTheSession) {
    std::map<std::string, std::string> content;
    VolumeJob job = card_job();
    for (int i = 0; i < 7; ++i) {
        const std::string path = fmt::format("/Volumes/CARD/{}.MOV", i);
        content[path] = std::string(10 + i, 'x');
        job.remote_files.push_back({path, "File", 10 + i, 1700000000});
    }
    std::stop_source stop;
    test::MemoryTransport::Step stopped_after_all;
    // The stop comes after the files of this step, so seven records exist while the card is still
    // in transfer. The test then shows that they are sent and not dropped.
    stopped_after_all.after_files = [&stop] { stop.request_stop(); };
    stopped_after_all.stall = true;
    std::vector<std::unique_ptr<Transport>> transports;
    transports.push_back(
        std::make_unique<test::MemoryTransport>(content, std::vector{stopped_after_all}));
    const auto card = rig->card(std::move(job));
    // Taken before the transfer, to be compared with the value the interruption leaves behind.
    const auto generation = card->reports().generation().load();
    EXPECT_EQ(card->transfer(std::move(transports), stop.get_token()),
              TransferOutcome::Interrupted);

    // Progress reports are posted and may land at any point.
    const auto sent = server.paths_except("/api/session/progress");
    ASSERT_GE(sent.size(), 2u);
    // Order is the point here: the file records must reach the server before the request that
    // closes the session as failed.
    EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()),
              (std::vector<std::string>{"/api/session/log_file", "/api/session/fail"}));
    // All seven records travel in one request.
    EXPECT_EQ(batch_sizes(), std::vector<std::size_t>{7});
    EXPECT_EQ(server.requests("/api/session/fail")[0].json()["error"], "Sync interrupted by user.");
    const auto messages = events.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Sync interrupted for CARD."), 1);
    // Reports still on their way for the card are stale now.
    EXPECT_GT(card->reports().generation().load(), generation);
    // Files complete before the stop keep their names.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(fs::file_size(home / "footage" / "CARD" / fmt::format("{}.MOV", i)),
                  static_cast<std::uintmax_t>(10 + i));
    }
}

TEST_F(Bookkeeping, FileProgressIsThrottledPerFile) {
    VolumeJob job = card_job();
    job.bytes_done = 500;
    job.total_bytes = 2000;
    const auto card = rig->card(std::move(job));
    // The job has to carry the current generation, or its progress reports would count as stale.
    card->job().generation = card->reports().generation().load();
    auto progress = card->file_progress(1000);
    progress(100);  // first call: operator update and a server report
    now = now + 0.5;
    progress(200);  // within a second: nothing
    // The clock goes from 1000.0 to 1000.5 to 1001.1. The third call is 1.1 s after the first,
    // past the one second limit for the operator but short of the 5 s for the server.
    now = now + 0.6;
    progress(400);  // operator update; server report held for 5 s
    // 100 of 1000 bytes is 10 percent and 400 is 40. The skipped call would have added 20.
    EXPECT_EQ(events.file_percent, (std::vector<double>{10.0, 40.0}));
    // The total includes the 500 bytes done earlier: 600 of 2000 is 30 percent, and 900 of 2000 is
    // 45.
    EXPECT_EQ(events.total_percent, (std::vector<double>{30.0, 45.0}));
    EXPECT_EQ(card->transfer_progress().bytes_done, 900);
    // Reports are sent in the background, so the count means something only once the queue is
    // empty.
    ASSERT_TRUE(card->reports().wait_idle(30s));
    EXPECT_EQ(server.requests("/api/session/progress").size(), 1u);

    card->job().bytes_done = 900;
    auto empty_file = card->file_progress(0);
    empty_file(0);
    EXPECT_EQ(events.file_percent.size(), 2u);  // a file of size 0 never moves the file bar
}

TEST_F(Bookkeeping, FailedEjectStillCompletesWithEjectTimeEqualToEndTime) {
    VolumeJob job = card_job();
    job.sync_start_iso = "2026-03-14T09:00:00+00:00";
    test::MemoryTransport::Step placed;
    // 5 times 1024 to the third power, which the final message prints as 5.00 GB.
    placed.placed_bytes = 5368709120;
    std::vector<std::unique_ptr<Transport>> transports;
    // The transport has no files to deliver; the size of the card comes from the placed bytes
    // alone.
    transports.push_back(std::make_unique<test::MemoryTransport>(
        std::map<std::string, std::string>{}, std::vector{placed}));
    const auto card = rig->card(std::move(job));
    card->percent(std::nullopt, 80.0);
    // An empty stop token can never request a stop, so the transfer runs to its end.
    EXPECT_EQ(card->transfer(std::move(transports), {}), TransferOutcome::Finished);

    // The whole sequence is compared, so a failed eject may add neither a failure request nor one
    // of its own.
    EXPECT_EQ(server.paths_except("/api/session/progress"),
              (std::vector<std::string>{"/api/session/start", "/api/session/notify_event",
                                        "/api/session/notify_event", "/api/session/complete"}));
    const auto complete = server.requests("/api/session/complete")[0].json();
    // No eject took place, so there is no separate time for it and the end of the sync stands in.
    EXPECT_EQ(complete["eject_time"], complete["end_time"]);
    EXPECT_EQ(complete["start_time"], "2026-03-14T09:00:00+00:00");
    EXPECT_EQ(complete["total_size_bytes"], 5368709120);
    const auto notified = server.requests("/api/session/notify_event");
    EXPECT_EQ(notified[0].json()["event"], "start");
    EXPECT_EQ(notified[1].json()["event"], "end");
    // The last value the server saw is the 80 set above, although the operator's bars end at 100.
    EXPECT_EQ(server.requests("/api/session/progress").back().json()["progress_percent"], 80.0);

    ASSERT_EQ(events.ejects.size(), 1u);
    EXPECT_FALSE(events.ejects[0].success);
    EXPECT_TRUE(events.ejects[0].automatic);
    EXPECT_EQ(events.ejects[0].error, "Failed to eject CARD.");
    const auto messages = events.messages();
    ASSERT_GE(messages.size(), 2u);
    // The rest of this line depends on what ssh says, so only its beginning is fixed. The eject
    // failure comes before the success message, which must be last.
    EXPECT_EQ(messages[messages.size() - 2].rfind("Safe eject failed for CARD: ", 0), 0u)
        << messages[messages.size() - 2];
    EXPECT_EQ(messages.back(), "Success: CARD sync completed. Total size: 5.00 GB.");
    EXPECT_EQ(events.file_percent.back(), 100.0);
    EXPECT_EQ(events.total_percent.back(), 100.0);
}

}  // namespace
}  // namespace tavrel
