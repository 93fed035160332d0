#pragma once

// The transports that copy one volume, behind one interface. Each takes a
// VolumeJob, runs its attempts and closes the volume (eject and reports on
// success, a failed or interrupted session otherwise).

#include <memory>
#include <stop_token>
#include <string_view>

#include "core/sync_engine/volume_job.hpp"

namespace tavrel {

enum class TransferOutcome {
    Finished,     // every file on disk, the volume closed
    Failed,       // every attempt failed; the operator was told why
    Interrupted,  // a stop ended it
};

class VolumeTransfer {
public:
    virtual ~VolumeTransfer() = default;
    // "SFTP", "rsync": the transport's name in log lines.
    virtual std::string_view name() const = 0;
    // Copies the job's volume. A stop requested on `stop` tears the running
    // attempt down (the socket is aborted, the child ended) and ends the run.
    virtual TransferOutcome run(VolumeJob& job, std::stop_token stop) = 0;
};

}  // namespace tavrel
