// Alternate engine: rsync. This build copies every volume over SFTP; a
// volume set up for rsync is handed to the SFTP transfer.

#include "core/sync_engine.hpp"

namespace tavrel {

void SyncEngine::_run_rsync_volume(
    const std::string& volume_name, const std::filesystem::path& local_dest,
    const RuntimeConfig& config, const std::vector<RemoteFileRecord>& remote_files,
    const ReporterPtr& reporter, const std::optional<std::string>& session_id,
    const std::string& sync_start_iso, std::int64_t saas_generation) {
    _emit_log("The rsync engine is not part of this build; copying over SFTP.");
    _sync_volume_sftp_transfer(volume_name, local_dest, config, remote_files, reporter, session_id,
                               sync_start_iso, saas_generation);
}

}  // namespace tavrel
