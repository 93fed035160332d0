#pragma once

// One card's offload from its scan to its record: the plan and each file's
// outcome, the attempts of its transports and their retries, the stop, the
// manifest seal, the eject, the reports and the card record, with the
// card's figures (bytes, percent, speed trace) and its reporting session.
// The service makes one per card it finds and lets it run to its end; the
// card speaks through the engine's hooks and reaches the station through
// its own Station.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/job_figures.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/engine_hooks.hpp"
#include "core/sync_engine/session_reports.hpp"
#include "core/sync_engine/station.hpp"
#include "core/sync_engine/transfer.hpp"
#include "core/sync_engine/volume_job.hpp"

namespace tavrel {

// The reporter of a configuration: the project's reporting server, or one
// that is disabled when the profile names none.
ReporterPtr get_saas_reporter(const RuntimeConfig& config);

class VolumeCopy final : public ProgressSink {
public:
    // `hooks` and `options` outlive the card.
    VolumeCopy(const EngineHooks& hooks, const SyncEngineOptions& options, Station station,
               VolumeJob job);
    ~VolumeCopy() override;
    VolumeCopy(const VolumeCopy&) = delete;
    VolumeCopy& operator=(const VolumeCopy&) = delete;

    VolumeJob& job() { return _job; }
    // The card's reports to the server: the generation of its current
    // reports and the one posted in the background.
    SessionReports& reports() { return _reports; }

    // The card as the operator follows it (SyncEngine::job_progress) and
    // its bytes; safe from any thread.
    JobProgress job_progress() const;
    TransferProgress transfer_progress() const;

    // The card's whole offload: scan, reporting session, its folder, the
    // transfer and the card's end. A failure of any kind ends this card
    // alone.
    void offload(std::vector<std::unique_ptr<Transport>> transports, std::stop_token stop);

    // The copy of the scanned card: each transport in turn until one
    // finishes (the Windows fall-back from rsync to SFTP), each with up to
    // NETWORK_RETRY_ATTEMPTS attempts.
    TransferOutcome transfer(std::vector<std::unique_ptr<Transport>> transports,
                             std::stop_token stop);

    // --- ProgressSink ----------------------------------------------------
    const std::string& volume_name() const override { return _job.volume_name; }
    const std::filesystem::path& local_folder() const override { return _job.local_dest; }
    void attempt_started() override;
    PlannedFile plan(const RemoteFileRecord& record, LocalWriter& writer) override;
    void record(PlannedFile& file) override;
    void skipped(const PlannedFile& file) override;
    void copy_starting(const PlannedFile& file) override;
    void resume_decided(const PlannedFile& file, const ResumeDecision& decision) override;
    std::function<void(std::int64_t)> file_progress(std::int64_t expected_size) override;
    bool finish_file(LocalWriter& writer, FileSink&& sink, const PlannedFile& file,
                     std::optional<std::int64_t> remote_size_now) override;
    void copied(const PlannedFile& file, std::int64_t written) override;
    void line(const std::string& text) override;
    void percent(std::optional<double> file, std::optional<double> total) override;
    void bytes_placed(std::int64_t bytes) override;
    void report_progress() override;

private:
    // The attempts of one transport, with the pause between two.
    TransferOutcome _sync_volume_transfer(Transport& transport, const std::stop_token& stop);
    // What follows an attempt that got every file: the files take their
    // names and are checked on disk, the manifest is sealed, the volume
    // reported copied and ejected.
    void _finish_transfer(LocalWriter& writer, const std::stop_token& stop);
    TransferOutcome _handle_transfer_interrupt();
    void _finalize_volume_sync_success(std::int64_t parsed_total_bytes);
    // Hashes what the copy left in place in `folder`, records what the
    // card's attempts wrote there (`written`, planned as `outcomes`) and
    // writes the folder's next manifest generation; answers whether every
    // file of it is verified. Throws RuntimeError: a mismatch, a stop, or a
    // manifest that cannot be written.
    struct Seal {
        bool verified = false;
        std::map<std::string, std::string> hashes;  // by path below the folder
    };
    Seal _seal_volume_manifest(const std::filesystem::path& folder,
                               const std::vector<FileOutcome>& outcomes,
                               const std::vector<WrittenFile>& written,
                               const std::stop_token& stop);
    // Copies to the further destinations, from the first one's proven copy,
    // what the attempt's stream did not bring them (rsync places its files
    // in the first destination only).
    void _fill_more_from_first(LocalWriter& writer, const std::stop_token& stop);
    // The further destinations: each checked, sealed and cleaned after a
    // finished attempt; one that fails takes no more of the card.
    void _finish_more_destinations(const std::stop_token& stop);
    // Marks the further destinations that are missing, or whose card folder
    // cannot be made, before the first attempt.
    void _check_more_destinations();
    // Takes in the destinations an attempt's writer found failing.
    void _keep_failures(const LocalWriter& writer);
    bool _destination_failed(std::size_t destination) const {
        return _job.destination_failures.contains(destination);
    }
    std::size_t _destination_count() const { return 1 + _job.more_destinations.size(); }
    // Keeps what an attempt's writer proved, for the seal after a later
    // attempt: that one skips the files this one finished.
    void _keep_written(const LocalWriter& writer);
    // What the card's attempts wrote and proved on one destination.
    std::vector<WrittenFile> _written_by_attempts(std::size_t destination = 0) const;
    // Waits the pause between two attempts, or less when a stop comes.
    void _retry_pause() const;
    // The checks each written file gets (volume_manifest_step.cpp).
    const platform::FileReader& _file_reader() const;
    CopyChecks _copy_checks(const std::stop_token& stop) const;
    // plan_file_sync under the local path rules of the card's folder.
    FilePlan _plan_file_sync(const RemoteFileRecord& record);
    // Each destination's plan of the file and where the writer sends it.
    void _plan_destinations(PlannedFile& file, LocalWriter& writer);

    // The card's start (its clock, speed trace and the staged files a crash
    // left) and its end: record, offload report and on_card_finished.
    // `failure` names why it failed when the transfer could not say so.
    void _start_card();
    void _end_card(std::optional<std::string> failure);
    // A card that failed outside its transfer's attempts (its folder cannot
    // be made, an error no attempt caught): the line, the failure report and
    // the card's end.
    void _fail_card(const std::string& reason);
    // Each destination's result, as the card's record gives it.
    std::vector<DestinationResult> _destination_results() const;
    // Adds the card to its project's record of cards in the application
    // folder, whoever runs the engine (the window or tavrel-cli).
    void _save_card_record(const CardRecord& card) const;
    void _open_reporting_session();

    // --- Progress and reporting bookkeeping (bookkeeping.cpp) -----
    // The total bar, the speed trace and the card's progress event.
    void _emit_total_progress(double percent);
    // The card's progress event, a few times a second at most unless
    // `force`.
    void _emit_card_progress(bool force = false);
    void _update_job(const std::function<void(JobProgress&)>& change);
    void _trace_volume_bytes();
    // Reports still on their way are dropped: the card's state moved on.
    void _invalidate_saas_progress_reports();
    void _maybe_report_saas_progress(bool force, bool async_report,
                                     std::optional<std::int64_t> generation = std::nullopt);
    void _emit_saas_notify_event(const std::string& event);
    void _record_transfer_log(const std::string& source_path, const std::string& target_path,
                              std::int64_t file_size, TransferAction action);
    void _flush_transfer_logs();
    // The progress of one file: the bars at most once a second, the
    // server's report at most every five.
    std::function<void(std::int64_t done)> _make_transfer_progress_reporter(
        std::int64_t expected_size, std::int64_t file_base, std::int64_t total_bytes,
        std::int64_t generation);

    const EngineHooks& _hooks;
    const SyncEngineOptions& _options;
    Station _station;
    VolumeJob _job;
    // The stop of the card's offload; its eject ends on it too.
    std::stop_token _stop;
    // Every file the card's attempts wrote and proved, by final path.
    std::map<std::filesystem::path, WrittenFile> _written;

    SessionReports _reports;
    std::atomic<double> _last_total_percent{0.0};
    std::atomic<double> _sync_start_monotonic{0.0};
    std::atomic<std::int64_t> _sync_bytes_transferred{0};
    std::atomic<std::int64_t> _volume_total_bytes{0};
    // The files as job_progress() tells them; bytes come from the counters.
    mutable std::mutex _job_lock;
    JobProgress _progress;
    // The speed and the time of the last CardProgress sent.
    std::mutex _progress_event_lock;
    SpeedMeter _progress_speed;
    double _last_progress_event = -1.0;  // never
    // The card's bytes over time for its report's speed chart: monotonic
    // seconds and bytes done, a sample at most once a second.
    std::mutex _speed_trace_lock;
    std::vector<std::pair<double, std::int64_t>> _speed_trace;
};

}  // namespace tavrel
