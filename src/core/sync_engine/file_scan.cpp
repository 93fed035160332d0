// The per-file plan under this engine's local path rules.

#include <algorithm>

#include "core/sync_engine/engine_impl.hpp"

namespace tavrel {

// Plans one remote file at a time, either with a fresh namer that knows no earlier names, or with
// the job's own, which remembers names already claimed for other card files.
FilePlan SyncEngine::Impl::_plan_file_sync(const std::string& remote_path,
                                           const std::string& volume_name,
                                           const std::filesystem::path& local_dest,
                                           std::int64_t size, std::int64_t mtime) const {
    return plan_file_sync(remote_path, volume_name, local_dest, size, mtime,
                          _state->_options.platform);
}

FilePlan SyncEngine::Impl::_plan_file_sync(VolumeJob& job, const RemoteFileRecord& record) const {
    // Made once per job: a new namer here would forget those claims and probe the folder again.
    if (!job.namer) job.namer.emplace(local_namer_for(job.local_dest, _state->_options.platform));
    // Negative figures count as 0: a size of -1 can match only an empty local file.
    return plan_file_sync(record.path, job.volume_name, std::max<std::int64_t>(record.size, 0),
                          std::max<std::int64_t>(record.mtime, 0), *job.namer);
}

}  // namespace tavrel
