#pragma once

#include "core/sync_engine/transfer.hpp"

namespace tavrel {

// One attempt over SFTP carried by the system's OpenSSH client: a new ssh
// child, the files read with requests in flight across files into the local
// writer. Its lines and failures are those of SftpTransport.
class OpenSshSftpTransport final : public Transport {
public:
    explicit OpenSshSftpTransport(TransportSettings settings) : _settings(std::move(settings)) {}
    std::string_view name() const override { return "SFTP"; }
    void run_attempt(std::span<const RemoteFileRecord* const> files, LocalWriter& writer,
                     ProgressSink& sink, std::stop_token stop) override;
    TransferError failure_of(const std::exception& error) const override;

private:
    TransportSettings _settings;
};

}  // namespace tavrel
