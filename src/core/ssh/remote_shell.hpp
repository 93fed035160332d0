#pragma once

// The command line of a remote shell as rsync starts it: ssh-style options,
// the host (possibly "user@host"), then the remote command's words. sshlib_rsh
// reads it with these functions; options it has no use for are accepted and
// ignored, as rsync's own -e value may carry some.

#include <optional>
#include <span>
#include <string>

namespace tavrel::ssh {

struct RemoteShellArgs {
    std::optional<std::string> host;  // as named: may hold "user@"
    std::optional<std::string> user;  // from -l or -o User=
    std::optional<int> port;          // from -p or -o Port=
    std::string command;              // the remote words joined by blanks, as ssh does
};

// Raises ValueError for an option that lacks its value, an unknown option or
// a port that is not 1..65535.
RemoteShellArgs parse_remote_shell_args(std::span<const std::string> args);

// Where to log in, with the engine's settings for what rsync left out.
struct RemoteShellTarget {
    std::string host;
    int port = 22;
    std::string user;
};

// The host named in the arguments, else `fallback_host` (the station's
// address, which may carry ":port"). The port of -p, else the fallback's
// port when it names the same host, else 22. The user of -l (or "user@"),
// else `default_user`. Raises ValueError when no host or no user is known.
RemoteShellTarget resolve_remote_shell_target(const RemoteShellArgs& args,
                                              const std::string& fallback_host,
                                              const std::string& default_user);

}  // namespace tavrel::ssh
