#pragma once

#include "core/sync_engine.hpp"
#include "core/sync_engine/transfer.hpp"

namespace tavrel {

// Copies a volume over the SSH library's SFTP: a new connection per attempt,
// each planned file read by a pipelined reader into the local writer.
class SftpTransfer final : public VolumeTransfer {
public:
    explicit SftpTransfer(SyncEngine::Impl& engine) : _engine(engine) {}
    std::string_view name() const override { return "SFTP"; }
    TransferOutcome run(VolumeJob& job, std::stop_token stop) override;

private:
    SyncEngine::Impl& _engine;
};

}  // namespace tavrel
