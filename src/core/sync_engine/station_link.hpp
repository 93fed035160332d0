#pragma once

// The engine's way to the station: the stores every connection of one
// engine shares (the known-hosts file, the password helper files, rsync's
// remote shell) and what is built over them from a login: the station's
// commands and the transports, in the order they are tried.

#include <memory>
#include <mutex>
#include <vector>

#include "core/config/runtime_config.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/rsync_command.hpp"
#include "core/sync_engine/ssh_helper_files.hpp"
#include "core/sync_engine/station.hpp"
#include "core/sync_engine/transfer.hpp"

namespace tavrel {

// The SSH library is linked into every build; the system ssh client stands
// in where a port lacks it.
inline constexpr bool SSH_LIBRARY_AVAILABLE = true;

namespace ssh {
class KnownHosts;
}  // namespace ssh

class StationLink {
public:
    explicit StationLink(const SyncEngineOptions& options);
    ~StationLink();
    StationLink(const StationLink&) = delete;
    StationLink& operator=(const StationLink&) = delete;

    // The station of the configuration's login; its lines go to `line`.
    Station station(const RuntimeConfig& config, Station::LineSink line);

    // What a transport of this engine is built from.
    TransportSettings transport_settings(const RuntimeConfig& config);
    // The transports the options choose: rsync (with SFTP after it on
    // Windows), SFTP over the OpenSSH client where a usable one is found, or
    // SFTP over the SSH library.
    std::vector<std::unique_ptr<Transport>> make_transports(const RuntimeConfig& config);

    // Loaded at the first connection: <app dir>/known_hosts unless the
    // options name another file.
    ssh::KnownHosts& known_hosts();
    SshHelperFiles& ssh_helpers() { return _ssh_helpers; }

private:
    const SyncEngineOptions& _options;
    SshHelperFiles _ssh_helpers;
    // rsync's remote shell; it remembers the sshlib_rsh wrapper.
    rsync::RemoteShell _remote_shell;
    std::mutex _known_hosts_lock;
    std::unique_ptr<ssh::KnownHosts> _known_hosts;
};

}  // namespace tavrel
