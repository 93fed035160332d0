// The volume job's set-up: the volume's scan, its reporting session and the
// choice of transfer that copies it.

#include <fmt/format.h>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/rsync_transfer.hpp"
#include "core/sync_engine/sftp_transfer.hpp"

namespace tavrel {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Volume set-up

void SyncEngine::Impl::_sync_volume_rsync(const std::string& volume_name,
                                          const fs::path& local_root, const RuntimeConfig& config) {
    VolumeJob job(volume_name, local_root / platform::path_from_utf8(volume_name), config);
    fs::create_directories(job.local_dest);

    job.reporter = _get_saas_reporter(config);
    const ReporterPtr& reporter = job.reporter;
    std::string& session_id = job.session_id;
    job.sync_start_iso = utc_now_iso();
    const std::string& sync_start_iso = job.sync_start_iso;

    job.generation = ++_state->_saas_progress_generation;
    _set_active_session_id(std::nullopt);
    _state->_last_total_percent.store(0.0);
    _state->_sync_start_monotonic.store(_monotonic_now());
    _state->_sync_bytes_transferred.store(0);
    _state->_volume_total_bytes.store(0);
    _reset_speed_sampling();

    _emit_log(fmt::format("Scanning remote file tree for {}...", volume_name));
    std::vector<RemoteFileRecord>& remote_files = job.remote_files;
    try {
        remote_files = _scan_remote_file_tree(config, volume_name);
    } catch (const RuntimeError& e) {
        _emit_log(fmt::format("Remote file scan failed for {}: {}", volume_name, e.what()));
        return;
    } catch (const std::system_error& e) {
        _emit_log(fmt::format("Remote file scan failed for {}: {}", volume_name, e.what()));
        return;
    }
    std::int64_t total_size = 0;
    for (const auto& record : remote_files) total_size += record.size;

    if (reporter->enabled()) {
        try {
            session_id = reporter->session_start(volume_name, sync_start_iso, total_size)
                             .value_or(std::string());
            if (!session_id.empty()) {
                _set_active_session_id(session_id);
                ProgressReport scanning;
                scanning.session_id = session_id;
                scanning.status = "Scanning";
                _send_saas_progress(reporter, scanning);
                _emit_saas_notify_event(reporter, session_id, "detected", volume_name);
                _emit_log(fmt::format("SaaS session registered: {}", session_id));
            } else {
                _emit_log("SaaS session/start unreachable; continuing local SFTP.");
            }
        } catch (const std::runtime_error& e) {
            _emit_log(fmt::format("SaaS session registration failed (offline mode): {}", e.what()));
        }
    }

    _emit_log(fmt::format("Alert: {} detected ({} files). Sync starting...", volume_name,
                          remote_files.size()));
    _emit_log(fmt::format("Detected drive: {}", volume_name));
    _emit_total_progress(0.0);
    _emit_file_progress(0.0);

    const std::unique_ptr<VolumeTransfer> transfer = _make_transfer();
    if (_state->_options.transfer_engine == TransferEngine::Sftp) {
        _emit_log(fmt::format("Using advanced file comparison transfer for {}.", volume_name));
    }
    transfer->run(job, _stop_token());
}

std::unique_ptr<VolumeTransfer> SyncEngine::Impl::_make_transfer() {
    if (_state->_options.transfer_engine == TransferEngine::Rsync) {
        return std::make_unique<RsyncTransfer>(*this);
    }
    return std::make_unique<SftpTransfer>(*this);
}

void SyncEngine::Impl::_retry_pause() const {
    if (const auto& pause = _state->_options.retry_pause)
        return pause(_state->_options.retry_delay);
    // A stop ends the pause; the next attempt begins by noticing it.
    _state->_stop_event.wait_for(_state->_options.retry_delay);
}

}  // namespace tavrel
