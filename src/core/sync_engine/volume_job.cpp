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
                                          const fs::path& local_root, const RuntimeConfig& config,
                                          const std::stop_token& stop) {
    const SyncEngineOptions& options = _state->_options;
    const LocalNamer::Target folder =
        local_volume_folder(local_root, volume_name, options.platform);
    if (folder.renamed) {
        _hooks().emit_log(
            stored_as_line(volume_name, platform::path_to_utf8(folder.path.filename())));
    }
    auto card = std::make_shared<VolumeCopy>(_hooks(), options, _station(config),
                                             VolumeJob(volume_name, folder.path, config));
    {
        std::lock_guard lock(_state->_card_lock);
        _state->_card = card;
    }
    engine_detail::AtScopeEnd no_current_card{[this] {
        std::lock_guard lock(_state->_card_lock);
        _state->_card.reset();
    }};
    card->offload(_state->_link.make_transports(config), stop);
    if (card->job().completed) {
        _update_cycle_summary([&](CycleSummary& cycle) { cycle.copied.push_back(volume_name); });
    }
}

std::string_view transfer_engine_label(TransferEngine engine) {
    if (engine == TransferEngine::Rsync) return "rsync engine";
    if (engine == TransferEngine::Sftp && sftp::usable_openssh_client())
        return "SFTP engine over OpenSSH";
    return "SFTP engine";
}

}  // namespace tavrel
