#pragma once

#include "core/sync_engine.hpp"
#include "core/sync_engine/transfer.hpp"

namespace tavrel {

// Copies a volume over SFTP carried by the system's OpenSSH client: a new
// ssh per attempt, the files read with requests in flight across files into
// the local writer. Attempts, lines and outcomes are those of SftpTransfer.
class OpenSshSftpTransfer final : public VolumeTransfer {
public:
    explicit OpenSshSftpTransfer(SyncEngine::Impl& engine) : _engine(engine) {}
    std::string_view name() const override { return "SFTP"; }
    TransferOutcome run(VolumeJob& job, std::stop_token stop) override;

private:
    SyncEngine::Impl& _engine;
};

}  // namespace tavrel
