#pragma once

// SFTP carried by the system's OpenSSH client: `ssh ... -s -- host sftp`,
// with our SFTP client on its standard streams. OpenSSH moves bulk data with
// far less CPU than the SSH library, so this is the fast transfer.
//
// ssh is told everything it needs on its command line and reads nothing of
// the user's own set-up: an empty configuration file, no agent, no
// forwarding, password login only. The password reaches it through an
// askpass helper (SSH_ASKPASS with SSH_ASKPASS_REQUIRE=force, which OpenSSH
// honours from 8.4 on), never as an argument or an environment value. Host
// keys live in the same known-hosts file as the SSH library's: a new station
// is recorded, a changed key refused.

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/child_process.hpp"
#include "core/platform/platform.hpp"
#include "core/sftp/client.hpp"
#include "core/ssh/watchdog.hpp"

namespace tavrel::sftp {

// The first OpenSSH release that honours SSH_ASKPASS_REQUIRE.
inline constexpr int ASKPASS_REQUIRE_MAJOR = 8;
inline constexpr int ASKPASS_REQUIRE_MINOR = 4;

// ssh asks the station again after this long without a word, and gives up
// after this many unanswered asks: a silent connection ends in 45 s.
inline constexpr int SERVER_ALIVE_INTERVAL_SEC = 15;
inline constexpr int SERVER_ALIVE_COUNT_MAX = 3;

struct OpenSshVersion {
    int major = 0;
    int minor = 0;
};

// The version in the banner of `ssh -V` ("OpenSSH_9.2p1 Debian-2, OpenSSL
// ..." or "OpenSSH_for_Windows_9.5p1, LibreSSL ..."); nothing for another
// client.
std::optional<OpenSshVersion> parse_openssh_version(std::string_view banner);
bool honours_askpass_require(const OpenSshVersion& version);

// The system OpenSSH client when it can carry our SFTP: found on the search
// path and new enough to take the password only from our helper. Asks the
// client once per process; `why_not` learns the reason when it cannot.
std::optional<std::filesystem::path> usable_openssh_client(std::string* why_not = nullptr);

struct OpenSshTarget {
    std::string host;  // name or address, without brackets or port
    int port = 22;
    std::string user;
    // The known-hosts store shared with the SSH library.
    std::filesystem::path known_hosts;
    std::filesystem::path program = "ssh";
    platform::Platform platform = platform::current_platform();
    // The engine's no-progress limit: ssh's own keep-alive may notice a
    // silent station first, and the operator hears the same sentence.
    std::chrono::milliseconds no_progress_limit = ssh::NO_PROGRESS_LIMIT;
};

// The command line of `ssh -s ... sftp` for the target. Throws
// std::invalid_argument for a host or user that ssh would read as something
// else, or a known-hosts path it could not be given.
std::vector<std::string> openssh_sftp_argv(const OpenSshTarget& target);

// The SSH layer's error for an ssh that ended before the SFTP exchange did:
// HostKeyError, AuthenticationError, NetworkError or Error, chosen from what
// ssh wrote to standard error. A silent station and a dropped connection get
// the operator's sentence for that cause; ssh's own words go to the
// diagnostics log.
inline constexpr std::string_view CONNECTION_DROPPED_TEXT =
    "The connection to the capture station dropped.";
std::exception_ptr openssh_failure(const std::string& error_output, const OpenSshTarget& target);

// Starts ssh with `env` (which carries the askpass settings) and the SFTP
// session on it. Failures are the SSH layer's errors, as openssh_failure
// gives them.
std::unique_ptr<Client> connect_openssh_sftp(const OpenSshTarget& target,
                                             const platform::Environment& env,
                                             ClientOptions options, std::stop_token stop);

// Runs `action` on the client, turning a closed channel into the error that
// ssh's own output names.
template <typename Action>
decltype(auto) with_openssh_errors(const OpenSshTarget& target, Action&& action) {
    try {
        return action();
    } catch (const ChannelClosed& closed) {
        std::rethrow_exception(openssh_failure(closed.error_output(), target));
    }
}

}  // namespace tavrel::sftp
