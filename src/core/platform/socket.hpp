#pragma once

// TCP sockets for the SSH layer: our own connect (the system's error for a
// refused or unreachable station, a deadline, and a way out for another
// thread), and the few socket calls a session needs around the SSH library.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace tavrel::platform {

#if defined(_WIN32)
using NativeSocket = std::uintptr_t;  // SOCKET
inline constexpr NativeSocket INVALID_NATIVE_SOCKET = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket INVALID_NATIVE_SOCKET = -1;
#endif

struct TcpConnectResult {
    NativeSocket socket = INVALID_NATIVE_SOCKET;  // connected, blocking, TCP_NODELAY set
    std::error_code error;                        // when there is no socket
    std::string detail;                           // the system's text for the error
    bool resolve_failed = false;                  // the name did not resolve
};

// Resolves `host` and connects to the first of its addresses that answers
// before `deadline`. `on_socket` learns each socket before its connect starts
// and INVALID_NATIVE_SOCKET once it is given up, so that another thread may
// shut it down meanwhile; `cancelled` is asked several times a second, and
// true ends the attempt with connection_aborted.
TcpConnectResult connect_tcp(const std::string& host, int port,
                             std::chrono::steady_clock::time_point deadline,
                             const std::function<void(NativeSocket)>& on_socket,
                             const std::function<bool()>& cancelled);

// Ends both directions: whatever waits on the socket, in any thread, fails.
void shutdown_socket(NativeSocket socket) noexcept;
void close_socket(NativeSocket socket) noexcept;
// A second handle to the same socket that child processes do not inherit.
NativeSocket duplicate_socket(NativeSocket socket, std::error_code& error);

// What tells a socket apart from another one that later gets the same number.
struct SocketIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const SocketIdentity&) const = default;
};
std::optional<SocketIdentity> socket_identity(NativeSocket socket);

}  // namespace tavrel::platform
