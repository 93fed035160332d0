// Volume transfer over SFTP.

#include "core/sync_engine.hpp"

namespace tavrel {

void SyncEngine::_sync_volume_sftp_transfer(const std::string& volume_name,
                                            const std::filesystem::path&, const RuntimeConfig&,
                                            const std::vector<RemoteFileRecord>&,
                                            const ReporterPtr&, const std::optional<std::string>&,
                                            const std::string&, std::int64_t) {
    _emit_log("SFTP transfer for " + volume_name + " is not available yet.");
    _invalidate_saas_progress_reports();
}

}  // namespace tavrel
