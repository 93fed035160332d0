/*
 * Owns the stores that one engine's connections share and builds stations and transports over
 * them. Both kinds of object are handed references or pointers to the same known hosts and helper
 * files, so they must not outlive the link. The known-hosts store is created on first demand,
 * under a lock, while the helper files and rsync's remote shell exist from construction.
 */
#include "core/sync_engine/station_link.hpp"

#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/sftp/openssh.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/sync_engine/openssh_sftp_transfer.hpp"
#include "core/sync_engine/rsync_transfer.hpp"
#include "core/sync_engine/sftp_transfer.hpp"

namespace tavrel {

// The options are kept by reference and must outlive the link. _ssh_helpers is declared before
// _remote_shell and so is already constructed when it is passed on.
StationLink::StationLink(const SyncEngineOptions& options)
    : _options(options),
      _remote_shell(options.platform, _ssh_helpers, options.system_ssh_known_hosts_path) {}

// Defined here because the header only declares ssh::KnownHosts, and deleting it through the
// unique_ptr needs the full type.
StationLink::~StationLink() = default;

ssh::KnownHosts& StationLink::known_hosts() {
    // The lock spans both the test and the creation, so two threads connecting at once get one
    // store. It covers only that: the returned reference is used after the lock is gone.
    std::lock_guard lock(_known_hosts_lock);
    if (!_known_hosts) {
        auto file = _options.known_hosts_path;
        if (file.empty()) file = get_app_dir() / "known_hosts";
        _known_hosts = std::make_unique<ssh::KnownHosts>(std::move(file));
    }
    return *_known_hosts;
}

Station StationLink::station(const RuntimeConfig& config, Station::LineSink line) {
    if (!SSH_LIBRARY_AVAILABLE) {
        get_logger("sync_engine")
            .warning("The SSH library is not available; using the system ssh client instead.");
    }
    StationOptions station_options;
    station_options.system_ssh = !SSH_LIBRARY_AVAILABLE || _options.force_system_ssh;
    station_options.platform = _options.platform;
    station_options.system_known_hosts = _options.system_ssh_known_hosts_path;
    station_options.no_progress_limit = _options.no_progress_limit;
    return Station(engine_detail::SshSettings(config), known_hosts(), _ssh_helpers,
                   std::move(station_options), std::move(line));
}

TransportSettings StationLink::transport_settings(const RuntimeConfig& config) {
    TransportSettings settings(engine_detail::SshSettings{config});
    settings.platform = _options.platform;
    settings.no_progress_limit = _options.no_progress_limit;
    settings.transfer_chunk_bytes = _options.transfer_chunk_bytes;
    settings.known_hosts = &known_hosts();
    settings.ssh_helpers = &_ssh_helpers;
    settings.remote_shell = &_remote_shell;
    return settings;
}

std::vector<std::unique_ptr<Transport>> StationLink::make_transports(const RuntimeConfig& config) {
    // The settings carry raw pointers into this link. rsync gets a copy, because on Windows the
    // same settings are moved into the SFTP transport afterwards.
    TransportSettings settings = transport_settings(config);
    std::vector<std::unique_ptr<Transport>> transports;
    if (_options.transfer_engine == TransferEngine::Rsync) {
        transports.push_back(std::make_unique<RsyncTransport>(settings));
        // On Windows rsync is a port that may fail where SFTP would not.
        if (_options.platform != platform::Platform::Windows) return transports;
    }
    // After rsync on Windows the option still reads Rsync, so the second transport is SFTP over
    // the SSH library and no OpenSSH client is looked for.
    if (_options.transfer_engine == TransferEngine::Sftp && sftp::usable_openssh_client()) {
        transports.push_back(std::make_unique<OpenSshSftpTransport>(std::move(settings)));
    } else {
        transports.push_back(std::make_unique<SftpTransport>(std::move(settings)));
    }
    return transports;
}

}  // namespace tavrel
