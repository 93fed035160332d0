#pragma once

// Where a profile's `remote_ip` points: "host", "host:port", "[v6addr]:port"
// or "[v6addr]"; a bare IPv6 address (two or more colons, no brackets) is a
// host. Stations behind NAT are reached on forwarded ports this way.

#include <string>
#include <string_view>

namespace tavrel::ssh {

inline constexpr int DEFAULT_SSH_PORT = 22;

struct RemoteAddress {
    std::string host;  // without brackets
    int port = DEFAULT_SSH_PORT;
    bool port_given = false;  // the system ssh client then gets "-p PORT"

    bool operator==(const RemoteAddress&) const = default;
};

// Raises ValueError "Invalid port in remote address: {text}" for a port that
// is empty, not a number or outside 1..65535. The text is not trimmed.
RemoteAddress parse_remote_address(std::string_view remote_ip);

}  // namespace tavrel::ssh
