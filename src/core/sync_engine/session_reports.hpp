#pragma once

// What a volume tells the reporting server while it is copied: progress
// reports, at most one every two seconds unless forced, those of the copy
// itself posted from a thread of their own so that the copy never waits for
// the server; and the per-file records, sent in batches.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/saas_client.hpp"

namespace tavrel {

// The reporting client of one volume. Shared, because a progress report may
// still be on its way when the volume is done.
using ReporterPtr = std::shared_ptr<SaaSReporter>;

// One progress report for the reporting server.
struct ProgressReport {
    std::string session_id;
    std::string status = "Syncing";
    double progress_percent = 0.0;
    std::string active_file;
    double speed_mbs = 0.0;
};

// Sends progress reports on one long-lived thread. Only the newest pending
// report is kept, and a report whose generation is no longer current is
// dropped. The thread is joined on destruction, which first ends the report
// in flight.
class ProgressPoster {
public:
    ProgressPoster();
    ~ProgressPoster();
    ProgressPoster(const ProgressPoster&) = delete;
    ProgressPoster& operator=(const ProgressPoster&) = delete;

    // The current generation; reports of an older one are not sent.
    std::atomic<std::int64_t>& generation();
    // Replaces the pending report, if any; starts the thread on first use.
    void post(ReporterPtr reporter, ProgressReport report, std::int64_t generation);
    // Drops the pending report and ends the one in flight (a stop: what they
    // said is stale); the thread stays for later reports.
    void cancel();
    // Waits until nothing is pending or being sent.
    bool wait_idle(std::chrono::duration<double> timeout);

private:
    struct Core;
    std::unique_ptr<Core> _core;
    std::mutex _start_lock;
    std::jthread _thread;  // last: joined before the core goes
};

class SessionReports {
public:
    // `monotonic_clock` gives seconds; it times the reports and the speed.
    explicit SessionReports(std::function<double()> monotonic_clock);

    // Sends one report now, on the calling thread.
    static void send(const ReporterPtr& reporter, const ProgressReport& report);

    // The generation of the reports that are current. A volume takes a new
    // one when it starts and another when it is settled, so that reports
    // still on their way for it are dropped.
    std::atomic<std::int64_t>& generation();
    // Drops the pending background report and ends the one in flight.
    void cancel_background();
    // Waits until no background report is pending or being sent.
    bool wait_idle(std::chrono::duration<double> timeout);

    // Megabytes per second since the previous sample; 0 for the first one
    // and for nothing transferred.
    double instant_speed_mbs(std::int64_t transferred);
    void reset_speed_sampling();

    // A report of `percent` with the speed at `bytes_done`, for a session of
    // an enabled reporter. Unforced, it is held back within two seconds of
    // the previous one; with `generation`, it is dropped when that is no
    // longer current; `in_background` posts it instead of sending it.
    void report_progress(const ReporterPtr& reporter, const std::string& session_id, double percent,
                         std::int64_t bytes_done, bool force, bool in_background,
                         std::optional<std::int64_t> generation = std::nullopt);

    // Keeps one file's record; a full batch goes out at once.
    void record_file(const ReporterPtr& reporter, const std::string& session_id,
                     FileLogEntry entry);
    // Sends the records kept: a full batch, or with `force` whatever there
    // is. A disabled reporter or no session drops them.
    void flush_files(const ReporterPtr& reporter, const std::string& session_id, bool force);
    void clear_files();
    std::size_t files_waiting() const;

private:
    std::function<double()> _clock;
    ProgressPoster _poster;
    std::atomic<double> _last_report_at{0.0};
    std::atomic<double> _last_speed_sample_at{0.0};
    std::atomic<std::int64_t> _last_speed_sample_bytes{0};
    mutable std::mutex _files_lock;
    std::vector<FileLogEntry> _files;
};

}  // namespace tavrel
