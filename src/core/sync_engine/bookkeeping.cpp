// Progress and reporting bookkeeping: the progress-report generation, speed
// samples, throttled reports, session events and per-file records in
// batches.

#include <fmt/format.h>
#include <algorithm>

#include <thread>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/engine_internal.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using namespace engine_detail;

namespace {

constexpr double FILE_SERVER_REPORT_INTERVAL_SEC = 5.0;

}  // namespace

// ---------------------------------------------------------------------------
// Generation and speed

ReporterPtr SyncEngine::Impl::_get_saas_reporter(const RuntimeConfig& config) const {
    return ReporterPtr(new SaaSReporter(build_reporter_from_config(config)));
}

void SyncEngine::Impl::_invalidate_saas_progress_reports() const {
    ++_state->_reports.generation();
    _set_active_session_id(std::nullopt);
}

void SyncEngine::Impl::_reset_speed_sampling() const { _state->_reports.reset_speed_sampling(); }

double SyncEngine::Impl::_compute_instant_speed_mbs(std::int64_t transferred) const {
    return _state->_reports.instant_speed_mbs(transferred);
}

// ---------------------------------------------------------------------------
// Progress reports and events

void SyncEngine::Impl::_maybe_report_saas_progress(const ReporterPtr& reporter,
                                                   const std::string& session_id, bool force,
                                                   bool async_report,
                                                   std::optional<std::int64_t> generation) const {
    _state->_reports.report_progress(reporter, session_id, _state->_last_total_percent.load(),
                                     _state->_sync_bytes_transferred.load(), force, async_report,
                                     generation);
}

void SyncEngine::Impl::_emit_saas_notify_event(const ReporterPtr& reporter,
                                               const std::string& session_id,
                                               const std::string& event,
                                               const std::string& drive_name) const {
    if (session_id.empty() || !reporter || !reporter->enabled()) return;
    try {
        reporter->session_notify_event(session_id, event, drive_name);
    } catch (const std::exception& e) {
        get_logger("sync_engine").debug(fmt::format("SaaS notify event failed: {}", e.what()));
    }
}

// ---------------------------------------------------------------------------
// Per-file records

void SyncEngine::Impl::_record_transfer_log(const ReporterPtr& reporter,
                                            const std::string& session_id,
                                            const std::string& drive_name,
                                            const std::string& source_path,
                                            const std::string& target_path, std::int64_t file_size,
                                            TransferAction action) const {
    FileLogEntry entry = FileLogEntry::object();
    entry["drive_name"] = drive_name;
    entry["source_path"] = source_path;
    entry["target_path"] = target_path;
    entry["file_size"] = file_size;
    entry["action"] = std::string(transfer_action_text(action));
    _state->_reports.record_file(reporter, session_id, std::move(entry));
}

void SyncEngine::Impl::_flush_transfer_logs(const ReporterPtr& reporter,
                                            const std::string& session_id, bool force) const {
    _state->_reports.flush_files(reporter, session_id, force);
}

void SyncEngine::Impl::_clear_transfer_log_buffer() const { _state->_reports.clear_files(); }

std::function<void(std::int64_t)> SyncEngine::Impl::_make_transfer_progress_reporter(
    std::int64_t expected_size, std::int64_t file_base, std::int64_t total_bytes,
    const ReporterPtr& reporter, const std::string& session_id, std::int64_t generation) const {
    struct Times {
        double last_update = -1.0;  // never
        double last_server_report = -1.0;
    };
    auto times = std::make_shared<Times>();
    const double total = static_cast<double>(std::max<std::int64_t>(total_bytes, 1));
    // The reporter is used on the worker during one download; this engine
    // view outlives it.
    return [this, times, expected_size, file_base, total, reporter, session_id,
            generation](std::int64_t done) {
        const double now = _monotonic_now();
        if (times->last_update >= 0.0 &&
            now - times->last_update < SFTP_PROGRESS_MIN_INTERVAL_SEC) {
            return;
        }
        times->last_update = now;
        const std::int64_t volume_done = file_base + done;
        raise_to(_state->_sync_bytes_transferred, volume_done);
        if (expected_size > 0) {
            _emit_file_progress(static_cast<double>(done) / static_cast<double>(expected_size) *
                                100.0);
        }
        _emit_total_progress(static_cast<double>(volume_done) / total * 100.0);
        if (!reporter || !reporter->enabled() || session_id.empty() ||
            generation != _state->_reports.generation().load()) {
            return;
        }
        if (times->last_server_report >= 0.0 &&
            now - times->last_server_report < FILE_SERVER_REPORT_INTERVAL_SEC) {
            return;
        }
        times->last_server_report = now;
        _maybe_report_saas_progress(reporter, session_id, true, true, generation);
    };
}

}  // namespace tavrel
