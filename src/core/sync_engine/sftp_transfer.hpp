#pragma once

#include "core/sync_engine/transfer.hpp"

namespace tavrel {

namespace ssh {
struct ConnectOptions;
class Sftp;
}  // namespace ssh

// One attempt over the SSH library's SFTP: a new connection, each planned
// file read by a pipelined reader into the local writer.
class SftpTransport final : public Transport {
public:
    explicit SftpTransport(TransportSettings settings) : _settings(std::move(settings)) {}
    std::string_view name() const override { return "SFTP"; }
    void run_attempt(std::span<const RemoteFileRecord* const> files, LocalWriter& writer,
                     ProgressSink& sink, std::stop_token stop) override;
    TransferError failure_of(const std::exception& error) const override;

    // Settings of the transfer connection that the SSH library lets us
    // choose. They are taken at key exchange, so they go in before connecting.
    static void _tune_sshlib_transport(ssh::ConnectOptions& transport);

private:
    // Downloads one file into `out` through the reader/writer pipeline.
    void _pipelined_sftp_download_file(ssh::Sftp& sftp, FileSink& out, ProgressSink& sink,
                                       const std::stop_token& stop);

    TransportSettings _settings;
};

// The SFTP transports' words for a failure: the refused login in its own
// sentence, anything else after "SFTP error: ".
TransferError sftp_failure(const std::exception& error, const engine_detail::SshSettings& login);

}  // namespace tavrel
