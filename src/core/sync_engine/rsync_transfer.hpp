#pragma once

#include "core/sync_engine.hpp"
#include "core/sync_engine/transfer.hpp"

namespace tavrel {

// Copies a volume with the system's rsync over the system ssh client (on
// Windows over sshlib_rsh, falling back to SFTP when every attempt failed).
class RsyncTransfer final : public VolumeTransfer {
public:
    explicit RsyncTransfer(SyncEngine::Impl& engine) : _engine(engine) {}
    std::string_view name() const override { return "rsync"; }
    TransferOutcome run(VolumeJob& job, std::stop_token stop) override;

private:
    SyncEngine::Impl& _engine;
};

}  // namespace tavrel
