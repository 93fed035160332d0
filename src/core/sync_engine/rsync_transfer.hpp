#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/sync_engine/rsync_run.hpp"
#include "core/sync_engine/transfer.hpp"

namespace tavrel {

// One attempt of the system's rsync over the system ssh client (on Windows
// over sshlib_rsh): each planned file placed by rsync itself, in one run for
// the files that keep the card's name and one run for each file stored
// under another name. The files of a run that succeeded are handed to the
// writer, which brings them to the disk and hashes them where they lie.
class RsyncTransport final : public Transport {
public:
    explicit RsyncTransport(TransportSettings settings) : _settings(std::move(settings)) {}
    std::string_view name() const override { return "Rsync"; }
    void announce(ProgressSink& sink) override;
    void run_attempt(std::span<const RemoteFileRecord* const> files, LocalWriter& writer,
                     ProgressSink& sink, std::stop_token stop) override;
    TransferError failure_of(const std::exception& error) const override;

private:
    // Runs one rsync to its end (rsync_run.hpp); a stop ends the child.
    RsyncRunResult _execute_rsync(const std::vector<std::string>& cmd,
                                  const std::map<std::string, std::string>& env, ProgressSink& sink,
                                  const std::stop_token& stop) const;
    // One line of rsync's output: the diagnostics log, the progress bars, the
    // operator's lines and a posted progress report. False after a stop.
    bool _handle_rsync_line(std::string_view stream, const std::string& line, ProgressSink& sink,
                            const std::stop_token& stop) const;

    TransportSettings _settings;
};

}  // namespace tavrel
