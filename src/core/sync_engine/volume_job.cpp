// The volume job's set-up: the volume's scan, its reporting session and the
// choice of transfer that copies it.

#include <fmt/format.h>
#include <algorithm>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/sftp/openssh.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/exclusion_rules.hpp"
#include "core/sync_engine/openssh_sftp_transfer.hpp"
#include "core/sync_engine/rsync_transfer.hpp"
#include "core/sync_engine/sftp_transfer.hpp"

namespace tavrel {

namespace fs = std::filesystem;

std::string display_path(const VolumeJob& job, const fs::path& local_path) {
    const auto relative = local_path.lexically_relative(job.local_dest).generic_u8string();
    return std::string(relative.begin(), relative.end());
}

std::string resolved_path_text(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return platform::path_to_utf8(path);
    const fs::path resolved = fs::weakly_canonical(absolute, error);
    return platform::path_to_utf8(error ? absolute : resolved);
}

std::string card_relative_path(const VolumeJob& job, const RemoteFileRecord& record) {
    std::string joined;
    for (const auto& part : relative_volume_parts(record.path, job.volume_name)) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

void select_job_files(VolumeJob& job) {
    job.files.clear();
    std::int64_t total = 0;
    for (const auto& record : job.remote_files) {
        if (record.type != "File" || should_exclude_sync_path(record.path, job.volume_name)) {
            continue;
        }
        job.files.push_back(&record);
        total += record.size;
    }
    job.total_bytes = std::max<std::int64_t>(total, 1);
}

void check_files_on_disk(const VolumeJob& job) {
    for (const FileOutcome& outcome : job.outcomes) {
        const auto facts = platform::stat_followed(outcome.target);
        if (facts && facts->regular) continue;
        throw RuntimeError(fmt::format("{} is not on disk as {}; the card stays in place.",
                                       outcome.remote_path,
                                       platform::path_to_utf8(outcome.target)));
    }
}

namespace {

// Why the card's own folder cannot be made inside the local folder, in the
// operator's words, or nothing when it is there.
std::optional<std::string> card_folder_problem(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (!error) return std::nullopt;
    const std::string shown = platform::path_to_utf8(folder);
    std::error_code ignored;
    if (fs::exists(folder, ignored) && !fs::is_directory(folder, ignored)) {
        return fmt::format(
            "Cannot create the card's folder {}: a file of that name is already there. Move or "
            "rename that file.",
            shown);
    }
    return fmt::format("Cannot create the card's folder {}: {}.", shown, error.message());
}

}  // namespace

// ---------------------------------------------------------------------------
// Volume set-up

void SyncEngine::Impl::_sync_volume_rsync(const std::string& volume_name,
                                          const fs::path& local_root, const RuntimeConfig& config) {
    const LocalNamer::Target folder =
        local_volume_folder(local_root, volume_name, _state->_options.platform);
    VolumeJob job(volume_name, folder.path, config);
    if (folder.renamed) {
        _emit_log(stored_as_line(volume_name, platform::path_to_utf8(folder.path.filename())));
    }

    job.reporter = _get_saas_reporter(config);
    const ReporterPtr& reporter = job.reporter;
    std::string& session_id = job.session_id;
    job.sync_start_iso = utc_now_iso();
    const std::string& sync_start_iso = job.sync_start_iso;

    job.generation = ++_state->_reports.generation();
    _set_active_session_id(std::nullopt);
    _state->_last_total_percent.store(0.0);
    _state->_sync_start_monotonic.store(_monotonic_now());
    _state->_sync_bytes_transferred.store(0);
    _state->_volume_total_bytes.store(0);
    _reset_speed_sampling();
    _start_card(job);

    _emit_log(fmt::format("Scanning remote file tree for {}...", volume_name));
    std::vector<RemoteFileRecord>& remote_files = job.remote_files;
    try {
        remote_files = _scan_remote_file_tree(config, volume_name);
    } catch (const std::exception& e) {
        _emit_log(fmt::format("Remote file scan failed for {}: {}", volume_name, e.what()));
        _end_card(job, e.what());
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
                SessionReports::send(reporter, scanning);
                _emit_saas_notify_event(reporter, session_id, "detected", volume_name);
                _emit_log(fmt::format("SaaS session registered: {}", session_id));
            } else {
                _emit_log("SaaS session/start unreachable; continuing local SFTP.");
            }
        } catch (const std::runtime_error& e) {
            _emit_log(fmt::format("SaaS session registration failed (offline mode): {}", e.what()));
        }
    }

    if (const auto problem = card_folder_problem(job.local_dest)) {
        return _fail_card(job, *problem);
    }
    _emit_log(fmt::format("Alert: {} detected ({} files). Sync starting...", volume_name,
                          remote_files.size()));
    _emit_log(fmt::format("Detected drive: {}", volume_name));
    _emit_service_state(ServicePhase::Copying);
    _emit_total_progress(0.0);
    _emit_file_progress(0.0);

    const std::unique_ptr<VolumeTransfer> transfer = _make_transfer();
    if (_state->_options.transfer_engine != TransferEngine::Rsync) {
        _emit_log(fmt::format("Using advanced file comparison transfer for {}.", volume_name));
    }
    _state->_card_transfer_running.store(true);
    engine_detail::AtScopeEnd transfer_over{
        [this] { _state->_card_transfer_running.store(false); }};
    try {
        transfer->run(job, _stop_token());
    } catch (const std::exception& e) {
        // One card's failure, whatever its kind, never ends the cycle: the
        // cards after it are still copied.
        get_logger("sync_engine")
            .log_exception(LogLevel::Error, "Card transfer failed", std::current_exception());
        return _fail_card(job, e.what());
    }
    _end_card(job, std::nullopt);
}

void SyncEngine::Impl::_fail_card(VolumeJob& job, const std::string& reason) {
    _emit_log(fmt::format("Error: Sync failed for {}. Reason: {}", job.volume_name, reason));
    if (job.reporting()) job.reporter->session_fail(job.session_id, reason);
    job.session_id.clear();
    _invalidate_saas_progress_reports();
    _end_card(job, reason);
}

std::unique_ptr<VolumeTransfer> SyncEngine::Impl::_make_transfer() {
    if (_state->_options.transfer_engine == TransferEngine::Rsync) {
        return std::make_unique<RsyncTransfer>(*this);
    }
    if (_state->_options.transfer_engine == TransferEngine::Sftp && sftp::usable_openssh_client())
        return std::make_unique<OpenSshSftpTransfer>(*this);
    return std::make_unique<SftpTransfer>(*this);
}

std::string_view transfer_engine_label(TransferEngine engine) {
    if (engine == TransferEngine::Rsync) return "rsync engine";
    if (engine == TransferEngine::Sftp && sftp::usable_openssh_client())
        return "SFTP engine over OpenSSH";
    return "SFTP engine";
}

void SyncEngine::Impl::_retry_pause() const {
    if (const auto& pause = _state->_options.retry_pause)
        return pause(_state->_options.retry_delay);
    // A stop ends the pause; the next attempt begins by noticing it.
    _state->_stop_event.wait_for(_state->_options.retry_delay);
}

}  // namespace tavrel
