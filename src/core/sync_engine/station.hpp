#pragma once

// The capture station as the engine meets it: one login and the commands it
// runs there (list the camera volumes, scan a volume's file tree, eject a
// volume, run any command), over the SSH library or the system ssh client.
// Each command is a fresh connection; a stop requested on its token ends it
// within moments.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/platform/platform.hpp"
#include "core/ssh/watchdog.hpp"
#include "core/sync_engine/scan_parser.hpp"
#include "core/sync_engine/ssh_settings.hpp"

namespace tavrel {

namespace ssh {
class KnownHosts;
}  // namespace ssh

class SshHelperFiles;

struct StationOptions {
    // Commands go through the system ssh client instead of the SSH library.
    bool system_ssh = false;
    // The platform whose helper files the system ssh client gets.
    platform::Platform platform = platform::current_platform();
    // Where the system ssh client keeps host keys; empty: its own file.
    std::filesystem::path system_known_hosts;
    // Longest wait for the station's next byte over the SSH library.
    std::chrono::milliseconds no_progress_limit = ssh::NO_PROGRESS_LIMIT;
};

class Station {
public:
    // The operator's lines the commands say (volumes found, eject done or
    // failed, a refused login).
    using LineSink = std::function<void(const std::string& line)>;

    // The stores outlive the station; the helper files are shared with the
    // transports, which register their own.
    Station(engine_detail::SshSettings login, ssh::KnownHosts& known_hosts, SshHelperFiles& helpers,
            StationOptions options, LineSink line);

    const engine_detail::SshSettings& login() const { return _login; }

    // The command's standard output. Throws RuntimeError with the operator's
    // text (login refused, command failed, time-out) or a system error.
    std::string run_ssh_command(const std::string& remote_command, std::stop_token stop) const;

    // The camera volumes under /Volumes, bare names in character-code order.
    // A broken connection is a RuntimeError "Volume listing interrupted: …".
    std::vector<std::string> list_camera_volumes(std::stop_token stop) const;

    // Every regular file of the volume, from one remote find.
    std::vector<RemoteFileRecord> scan_remote_file_tree(const std::string& volume_name,
                                                        std::stop_token stop) const;

    // Ejects the volume; says "Safe eject completed for …" or "Safe eject
    // failed for …: …" and answers whether it was ejected.
    bool eject_remote_volume(const std::string& volume_name, std::stop_token stop) const;

private:
    std::string _run_ssh_command_sshlib(const std::string& remote_command,
                                        const std::stop_token& stop) const;
    std::string _run_ssh_command_subprocess(const std::string& remote_command,
                                            const std::stop_token& stop) const;
    void _say(const std::string& line) const;

    engine_detail::SshSettings _login;
    ssh::KnownHosts& _known_hosts;
    SshHelperFiles& _helpers;
    StationOptions _options;
    LineSink _line;
};

}  // namespace tavrel
