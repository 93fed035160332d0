// The card's progress and reporting bookkeeping: the progress-report
// generation, the bars and the card's progress event, the speed trace,
// throttled reports, session events and per-file records in batches.

#include <fmt/format.h>

#include <algorithm>

#include "core/app_logger.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/volume_copy.hpp"

namespace tavrel {

using namespace engine_detail;

namespace {

// Spacing of the server reports sent from inside one file's download. The time is kept per
// download, so the next file's first report need not wait for it.
constexpr double FILE_SERVER_REPORT_INTERVAL_SEC = 5.0;
// Often enough for a live line, rarely enough that a card of thousands of
// small files does not flood the window's event queue.
constexpr double CARD_PROGRESS_EVENT_STEP_SEC = 0.25;
// Samples of the speed trace come at most this often.
constexpr double SPEED_TRACE_STEP_SEC = 1.0;

}  // namespace

ReporterPtr get_saas_reporter(const RuntimeConfig& config) {
    return ReporterPtr(new SaaSReporter(build_reporter_from_config(config)));
}

// ---------------------------------------------------------------------------
// The card's figures

JobProgress VolumeCopy::job_progress() const {
    // Returns a copy, so callers never hold the lock. The byte figures come from the atomics, not
    // from `_progress`; while the volume name is empty no card is running and the copy goes back
    // as it is.
    JobProgress progress;
    {
        std::lock_guard lock(_job_lock);
        progress = _progress;
    }
    if (progress.volume.empty()) return progress;
    progress.bytes_done = _sync_bytes_transferred.load();
    progress.bytes_total = _volume_total_bytes.load();
    return progress;
}

TransferProgress VolumeCopy::transfer_progress() const {
    return {_sync_bytes_transferred.load(), _volume_total_bytes.load()};
}

// `change` runs with `_job_lock` held, so it must not call job_progress() or this method. The
// event goes out after the lock is released, because building it takes the same lock again.
void VolumeCopy::_update_job(const std::function<void(JobProgress&)>& change) {
    {
        std::lock_guard lock(_job_lock);
        change(_progress);
    }
    _emit_card_progress();
}

void VolumeCopy::_emit_total_progress(double percent) {
    // The hook returns the percentage clamped to 0..100, and that clamped value is what later
    // server reports carry.
    _last_total_percent.store(_hooks.emit_total_progress(percent));
    _trace_volume_bytes();
    _emit_card_progress();
}

// `force` lifts only the time limit. Without a listener or a volume name nothing is sent, forced
// or not.
void VolumeCopy::_emit_card_progress(bool force) {
    if (!_hooks.callbacks().on_card_progress) return;
    CardProgress event;
    event.job = job_progress();
    if (event.job.volume.empty()) return;
    const double now = _hooks.monotonic_now();
    {
        std::lock_guard lock(_progress_event_lock);
        // Every call feeds the speed figure, including those whose event is dropped just below.
        _progress_speed.add(now, event.job.bytes_done);
        const double last = _last_progress_event;
        // A negative time means no event has gone out yet. With the last event at 10.00 s, a call
        // at 10.20 s is dropped and one at 10.25 s passes.
        if (!force && last >= 0.0 && now - last < CARD_PROGRESS_EVENT_STEP_SEC) return;
        _last_progress_event = now;
        event.bytes_per_second = _progress_speed.bytes_per_second();
    }
    // Sent outside the lock, so a slow listener does not hold up other threads at
    // `_progress_event_lock`.
    _hooks.emit_card_progress(event);
}

void VolumeCopy::_trace_volume_bytes() {
    const double now = _hooks.monotonic_now();
    std::lock_guard lock(_speed_trace_lock);
    // The step is measured from the last sample kept, not from the last call. An empty trace takes
    // its first sample at once.
    if (!_speed_trace.empty() && now - _speed_trace.back().first < SPEED_TRACE_STEP_SEC) return;
    _speed_trace.emplace_back(now, _sync_bytes_transferred.load());
}

// ---------------------------------------------------------------------------
// Progress reports and events

void VolumeCopy::_invalidate_saas_progress_reports() { ++_reports.generation(); }

void VolumeCopy::_maybe_report_saas_progress(bool force, bool async_report,
                                             std::optional<std::int64_t> generation) {
    _reports.report_progress(_job.reporter, _job.session_id, _last_total_percent.load(),
                             _sync_bytes_transferred.load(), force, async_report, generation);
}

void VolumeCopy::_emit_saas_notify_event(const std::string& event) {
    const ReporterPtr& reporter = _job.reporter;
    if (_job.session_id.empty() || !reporter || !reporter->enabled()) return;
    // A notification that fails with an exception leaves only a debug line; the copy goes on.
    try {
        reporter->session_notify_event(_job.session_id, event, _job.volume_name);
    } catch (const std::exception& e) {
        get_logger("sync_engine").debug(fmt::format("SaaS notify event failed: {}", e.what()));
    }
}

// ---------------------------------------------------------------------------
// Per-file records

void VolumeCopy::_record_transfer_log(const std::string& source_path,
                                      const std::string& target_path, std::int64_t file_size,
                                      TransferAction action) {
    FileLogEntry entry = FileLogEntry::object();
    entry["drive_name"] = _job.volume_name;
    entry["source_path"] = source_path;
    entry["target_path"] = target_path;
    entry["file_size"] = file_size;
    entry["action"] = std::string(transfer_action_text(action));
    _reports.record_file(_job.reporter, _job.session_id, std::move(entry));
}

void VolumeCopy::_flush_transfer_logs() {
    _reports.flush_files(_job.reporter, _job.session_id, true);
}

std::function<void(std::int64_t)> VolumeCopy::_make_transfer_progress_reporter(
    std::int64_t expected_size, std::int64_t file_base, std::int64_t total_bytes,
    std::int64_t generation) {
    // Held through a shared pointer because std::function may copy the callable: all copies then
    // share one set of times, and the lambda can change them without being mutable.
    struct Times {
        double last_update = -1.0;  // never
        double last_server_report = -1.0;
    };
    auto times = std::make_shared<Times>();
    // At least 1, so a card with a total of zero bytes does not divide by zero.
    const double total = static_cast<double>(std::max<std::int64_t>(total_bytes, 1));
    const bool reporting = _job.reporting();
    // Used on the card's own thread during one download; the card outlives
    // it.
    return
        [this, times, expected_size, file_base, total, reporting, generation](std::int64_t done) {
            const double now = _hooks.monotonic_now();
            if (times->last_update >= 0.0 &&
                now - times->last_update < SFTP_PROGRESS_MIN_INTERVAL_SEC) {
                return;
            }
            times->last_update = now;
            // `done` counts within this file and `file_base` is what came before it. With a base
            // of 300, 50 done of 200 expected and a total of 1000, the file stands at 25 % and the
            // card at 35 %.
            const std::int64_t volume_done = file_base + done;
            raise_to(_sync_bytes_transferred, volume_done);
            // An empty file has no percentage; the division would be by zero.
            if (expected_size > 0) {
                _hooks.emit_file_progress(static_cast<double>(done) /
                                          static_cast<double>(expected_size) * 100.0);
            }
            _emit_total_progress(static_cast<double>(volume_done) / total * 100.0);
            // Once the generation has moved on, this download sends no more server reports, while
            // the bars above still follow it.
            if (!reporting || generation != _reports.generation().load()) return;
            if (times->last_server_report >= 0.0 &&
                now - times->last_server_report < FILE_SERVER_REPORT_INTERVAL_SEC) {
                return;
            }
            times->last_server_report = now;
            // Forced, since the interval was already checked here.
            _maybe_report_saas_progress(true, true, generation);
        };
}

}  // namespace tavrel
