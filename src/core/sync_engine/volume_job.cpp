// The volume job's paths and files, and the service's step for each card:
// its folder, its transports and the card's object that copies it.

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
#include "core/sync_engine/volume_copy.hpp"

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

// ---------------------------------------------------------------------------
// Volume set-up

void SyncEngine::Impl::_sync_volume_rsync(const std::string& volume_name,
                                          const fs::path& local_root, const RuntimeConfig& config) {
    const LocalNamer::Target folder =
        local_volume_folder(local_root, volume_name, _state->_options.platform);
    if (folder.renamed) {
        _emit_log(stored_as_line(volume_name, platform::path_to_utf8(folder.path.filename())));
    }
    VolumeCopy card(*this, VolumeJob(volume_name, folder.path, config));
    card.offload(_make_transports(config), _stop_token());
}

TransportSettings SyncEngine::Impl::_transport_settings(const RuntimeConfig& config) const {
    const SyncEngineOptions& options = _state->_options;
    TransportSettings settings(engine_detail::SshSettings{config});
    settings.platform = options.platform;
    settings.no_progress_limit = options.no_progress_limit;
    settings.transfer_chunk_bytes = options.transfer_chunk_bytes;
    settings.known_hosts = &_known_hosts();
    settings.ssh_helpers = &_state->_ssh_helpers;
    settings.remote_shell = &_state->_remote_shell;
    // The child's slot, where a stop finds it.
    settings.on_child = [state = _state](std::shared_ptr<platform::ChildProcess> child) {
        std::lock_guard lock(state->_rsync_lock);
        state->_rsync_process = std::move(child);
    };
    return settings;
}

std::vector<std::unique_ptr<Transport>> SyncEngine::Impl::_make_transports(
    const RuntimeConfig& config) const {
    const SyncEngineOptions& options = _state->_options;
    TransportSettings settings = _transport_settings(config);
    std::vector<std::unique_ptr<Transport>> transports;
    if (options.transfer_engine == TransferEngine::Rsync) {
        transports.push_back(std::make_unique<RsyncTransport>(settings));
        // On Windows rsync is a port that may fail where SFTP would not.
        if (options.platform != platform::Platform::Windows) return transports;
    }
    if (options.transfer_engine == TransferEngine::Sftp && sftp::usable_openssh_client()) {
        transports.push_back(std::make_unique<OpenSshSftpTransport>(std::move(settings)));
    } else {
        transports.push_back(std::make_unique<SftpTransport>(std::move(settings)));
    }
    return transports;
}

std::string_view transfer_engine_label(TransferEngine engine) {
    if (engine == TransferEngine::Rsync) return "rsync engine";
    if (engine == TransferEngine::Sftp && sftp::usable_openssh_client())
        return "SFTP engine over OpenSSH";
    return "SFTP engine";
}

}  // namespace tavrel
