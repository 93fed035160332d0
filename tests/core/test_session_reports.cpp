// A volume's reports to the reporting server, against the recording double.

#include "core/sync_engine/session_reports.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/reporting_double.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// Each test gets its own home directory, server double and hand-driven clock. Members are
// destroyed in reverse order, so reports goes before the clock value its lambda reads and before
// the server its poster may still be talking to; keep the declarations in this order.
class Reports : public ::testing::Test {
protected:
    test::TempDir home{"tavrel-reports-home"};
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::ReportingDouble server;
    // In seconds. It moves only when a test changes it, so rates and hold-back times come out
    // exact.
    std::atomic<double> now{1000.0};
    std::unique_ptr<SessionReports> reports =
        std::make_unique<SessionReports>([this] { return now.load(); });
    ReporterPtr reporter;
    std::string session_id;

    // Stops the test if no session was opened: report_progress sends nothing for an empty session,
    // so later checks would fail for a misleading reason.
    void SetUp() override {
        reporter = make_reporter("PRJ-1", "test");
        session_id = reporter->session_start("CARD", std::nullopt, 100).value_or("");
        ASSERT_FALSE(session_id.empty());
    }

    // Passing both arguments empty yields a disabled reporter.
    ReporterPtr make_reporter(const std::string& license, const std::string& profile) const {
        RuntimeConfig config;
        config.license_id = license;
        config.saas_api_url = server.base_url();
        config.profile_id = profile;
        return ReporterPtr(new SaaSReporter(build_reporter_from_config(config)));
    }

    // The session start posted by SetUp is left out, so an empty result means the test itself
    // caused no request.
    std::vector<std::string> paths() const { return server.paths_except("/api/session/start"); }
    std::vector<std::size_t> batch_sizes() const { return server.file_batch_sizes(); }

    static FileLogEntry entry(int i) {
        FileLogEntry e = FileLogEntry::object();
        e["drive_name"] = "CARD";
        e["source_path"] = fmt::format("/Volumes/CARD/{}.MOV", i);
        e["target_path"] = fmt::format("/footage/CARD/{}.MOV", i);
        e["file_size"] = 10 + i;
        e["action"] = "COPY";
        return e;
    }

    // An empty session here stands for the fixture's own, so a test of a missing session has to
    // call report_progress directly.
    void progress(double percent, bool force = false, bool in_background = false,
                  std::optional<std::int64_t> generation = std::nullopt,
                  const std::string& session = "") {
        reports->report_progress(reporter, session.empty() ? session_id : session, percent, 0,
                                 force, in_background, generation);
    }
};

// With 45 records, the 20th and the 40th each complete a batch and send it, leaving 5. The
// unforced flush keeps those 5 waiting because they do not fill a batch.
TEST_F(Reports, FileRecordsGoOutInBatchesOfTwentyAndTheRestWhenForced) {
    for (int i = 0; i < 45; ++i) reports->record_file(reporter, session_id, entry(i));
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{20, 20}));
    reports->flush_files(reporter, session_id, false);
    EXPECT_EQ(batch_sizes().size(), 2u);
    reports->flush_files(reporter, session_id, true);
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{20, 20, 5}));
    EXPECT_EQ(server.requests("/api/session/log_file")[0].json()["entries"][0].dump(),
              entry(0).dump());
    reports->flush_files(reporter, session_id, true);  // empty: nothing sent
    EXPECT_EQ(batch_sizes().size(), 3u);
}

// 25 records are more than a batch, so an enabled reporter would have sent one by now. The zero
// waiting count shows that the records are not kept either.
TEST_F(Reports, DisabledReporterCollectsAndDropsEverything) {
    const auto disabled = make_reporter("", "");
    ASSERT_FALSE(disabled->enabled());
    for (int i = 0; i < 25; ++i) reports->record_file(disabled, "sid", entry(i));
    reports->flush_files(disabled, "sid", true);
    reports->report_progress(disabled, "sid", 50.0, 100, true, false);
    EXPECT_TRUE(paths().empty());
    EXPECT_EQ(reports->files_waiting(), 0u);
}

TEST_F(Reports, SpeedIsTheRateSinceThePreviousSample) {
    EXPECT_EQ(reports->instant_speed_mbs(5000), 0.0);  // first sample
    now = now + 2.0;
    // 20971520 bytes over 2 seconds is 10485760 bytes a second, which is 10 when a megabyte is
    // 1048576 bytes.
    EXPECT_DOUBLE_EQ(reports->instant_speed_mbs(5000 + 20971520), 10.0);
    // No time has passed since the last sample and the total has dropped; the result is 0, not a
    // division by zero or a negative speed.
    EXPECT_EQ(reports->instant_speed_mbs(0), 0.0);
    now = now + 1.0;
    reports->reset_speed_sampling();
    EXPECT_EQ(reports->instant_speed_mbs(1 << 30), 0.0);  // first again
}

// 10 goes out at 1000.0 and 20 is held back at 1001.5. 30 goes out at 1002.0, so exactly two
// seconds is enough and a held report does not restart the wait. 40 is forced through at the same
// instant.
TEST_F(Reports, UnforcedReportsAreHeldBackForTwoSeconds) {
    progress(10);
    now = now + 1.5;
    progress(20);
    now = now + 0.5;
    progress(30);
    progress(40, true);
    const auto sent = server.requests("/api/session/progress");
    ASSERT_EQ(sent.size(), 3u);
    // The second request carries 30, so the held 20 was dropped and not queued for later.
    EXPECT_EQ(sent[1].json()["progress_percent"], 30.0);
    reports->report_progress(reporter, "", 50.0, 0, true, false);  // no session: nothing
    EXPECT_EQ(server.requests("/api/session/progress").size(), 3u);
}

// One report can be in flight and one pending. While 10 is stalled, 20 waits until 30 replaces it,
// so only 10 and 30 reach the server.
TEST_F(Reports, BackgroundReportsKeepOnlyTheNewestOfTheCurrentGeneration) {
    const auto generation = reports->generation().load();
    server.set_reply("/api/session/progress", Reply::Stall);
    for (double percent : {10.0, 20.0, 30.0}) {
        progress(percent, true, true, generation);
        // Without this pause, 20 could replace 10 before the poster had picked it up.
        std::this_thread::sleep_for(100ms);  // the first one is in flight, stalled
    }
    server.set_reply("/api/session/progress", Reply::Normal);
    ASSERT_TRUE(reports->wait_idle(30s));
    const auto sent = server.requests("/api/session/progress");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].json()["progress_percent"], 10.0);
    EXPECT_EQ(sent[1].json()["progress_percent"], 30.0);

    // A pending report whose volume has since been settled is dropped, and
    // so is one asked for afterwards with the old generation.
    server.set_reply("/api/session/progress", Reply::Stall);
    progress(40, true, true, generation);
    std::this_thread::sleep_for(100ms);
    progress(50, true, true, generation);
    // Moves the generation on while 40 is in flight and 50 is pending, so 50 goes stale after it
    // was queued and 60 is stale when it is asked for.
    ++reports->generation();
    server.set_reply("/api/session/progress", Reply::Normal);
    progress(60, true, true, generation);
    ASSERT_TRUE(reports->wait_idle(30s));
    // The two earlier requests plus 40, which had already left when the generation changed.
    EXPECT_EQ(server.requests("/api/session/progress").size(), 3u);
}

// The poster never leaves a thread behind a server that does not answer: a
// cancel ends the report in flight (well before the reporter's own
// time-out), and dropping the reports ends the next one and joins the thread.
TEST_F(Reports, CancelEndsTheReportInFlightAndDroppingThemJoinsThePoster) {
    const auto generation = reports->generation().load();
    // Polls for up to 5 seconds, since posting happens on another thread. The double counts a
    // request while its reply is still stalled, so reaching the count means the report is in
    // flight.
    const auto in_flight = [this](std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            if (server.requests("/api/session/progress").size() >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    server.set_reply("/api/session/progress", Reply::Stall);
    progress(10, true, true, generation);
    ASSERT_TRUE(in_flight(1));
    reports->cancel_background();
    EXPECT_TRUE(reports->wait_idle(5s));

    // The cancel is not lasting: the same generation is still accepted and the poster sends this
    // report.
    progress(20, true, true, generation);
    ASSERT_TRUE(in_flight(2));
    // Destroys the object while its second report is stalled; this has to return before the thread
    // names are read below.
    reports.reset();
    for (const auto& name : test::thread_names())
        EXPECT_EQ(name.find("SaasProgress"), std::string::npos) << name;
}

}  // namespace
}  // namespace tavrel
