/*
 * Opens TCP connections under a deadline and a cancel check, and evens out the raw socket calls
 * that Winsock and POSIX spell differently. connect_tcp resolves a host and tries its addresses
 * one after another. Each socket starts non-blocking so that finish_connect can wait in short
 * slices, and the one that connects is made blocking again before it is returned. Errors travel as
 * plain platform numbers and become a std::error_code and a text only at the end, so each is
 * fetched right after the call that failed, before another call can replace it.
 */
#include "core/platform/socket.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrel::platform {

namespace {

using Clock = std::chrono::steady_clock;
// The longest single wait inside poll. Nothing wakes poll when a cancel arrives, so this bounds
// how long one can go unnoticed there.
constexpr std::chrono::milliseconds CANCEL_CHECK_INTERVAL{100};

#if defined(_WIN32)
int last_socket_error() { return WSAGetLastError(); }
std::error_code socket_error_code(int error) { return {error, std::system_category()}; }
// Winsock answers a non-blocking connect that has merely started with WSAEWOULDBLOCK, where POSIX
// says EINPROGRESS.
constexpr int IN_PROGRESS = WSAEWOULDBLOCK;
constexpr int ABORTED = WSAECONNABORTED;
constexpr int TIMED_OUT = WSAETIMEDOUT;
std::string socket_error_text(int error) { return std::system_category().message(error); }
const char* resolve_error_text(int rc) { return gai_strerrorA(rc); }
int poll_sockets(pollfd* fds, unsigned long count, int timeout_ms) {
    return WSAPoll(reinterpret_cast<WSAPOLLFD*>(fds), count, timeout_ms);
}
void set_blocking(NativeSocket socket) {
    u_long no = 0;
    ioctlsocket(socket, FIONBIO, &no);
}
NativeSocket open_nonblocking(const addrinfo* ai) {
    const SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return INVALID_NATIVE_SOCKET;
    u_long yes = 1;
    ioctlsocket(s, FIONBIO, &yes);
    return s;
}
#else
int last_socket_error() { return errno; }
std::error_code socket_error_code(int error) { return {error, std::system_category()}; }
constexpr int IN_PROGRESS = EINPROGRESS;
constexpr int ABORTED = ECONNABORTED;
constexpr int TIMED_OUT = ETIMEDOUT;
std::string socket_error_text(int error) { return std::strerror(error); }
const char* resolve_error_text(int rc) { return ::gai_strerror(rc); }
int poll_sockets(pollfd* fds, nfds_t count, int timeout_ms) {
    return ::poll(fds, count, timeout_ms);
}
void set_blocking(NativeSocket socket) {
    const int flags = ::fcntl(socket, F_GETFL);
    ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
}
NativeSocket open_nonblocking(const addrinfo* ai) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
    // Setting both flags in the call itself leaves no moment in which another thread could start a
    // child that inherits the descriptor.
    return ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
#else
    // macOS has neither flag: set both right after, before any child can start.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
#endif
}
#endif

struct AddressList {
    addrinfo* head = nullptr;
    ~AddressList() {
        if (head) ::freeaddrinfo(head);
    }
};

// Waits for a non-blocking connect to finish; 0 when it connected.
int finish_connect(NativeSocket socket, Clock::time_point deadline,
                   const std::function<bool()>& cancelled) {
    while (true) {
        // Asked before the deadline, so a cancel wins when both apply, and connect_tcp then stops
        // instead of trying the next address.
        if (cancelled()) return ABORTED;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions, so less than 1 ms left counts as timed out. With 250 ms left
        // and no answer, the waits are about 100, 100 and 50 ms.
        if (left.count() <= 0) return TIMED_OUT;
        pollfd p{};
        p.fd = socket;
        p.events = POLLOUT;
        const int ready =
            poll_sockets(&p, 1, static_cast<int>(std::min(left, CANCEL_CHECK_INTERVAL).count()));
        if (ready < 0) {
            const int error = last_socket_error();
#if !defined(_WIN32)
            // A signal only cut the wait short. The next turn works out the time left afresh, so
            // interruptions don't extend the deadline.
            if (error == EINTR) continue;
#endif
            return error;
        }
        if (ready == 0) continue;
        // Being ready means the attempt is over, not that it succeeded: SO_ERROR holds the
        // outcome, 0 for a connection.
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
        return error;
    }
}

}  // namespace

// on_socket hears of each socket before its connect starts, and gets INVALID_NATIVE_SOCKET before
// a failed one is closed. On success the caller owns result.socket and must close it.
TcpConnectResult connect_tcp(const std::string& host, int port, Clock::time_point deadline,
                             const std::function<void(NativeSocket)>& on_socket,
                             const std::function<bool()>& cancelled) {
    TcpConnectResult result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    AddressList addresses;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses.head);
    if (rc != 0) {
        result.resolve_failed = true;
#if defined(EAI_SYSTEM)
        // EAI_SYSTEM means the cause is in errno. Other codes are getaddrinfo's own numbers, not
        // errno values, so they share one general error and detail keeps their text.
        result.error = rc == EAI_SYSTEM ? socket_error_code(errno)
                                        : std::make_error_code(std::errc::host_unreachable);
#else
        result.error = std::make_error_code(std::errc::host_unreachable);
#endif
        result.detail = resolve_error_text(rc);
        return result;
    }

    // Reported as it stands when the lookup used up the time and no address was tried.
    int last_error = TIMED_OUT;
    for (addrinfo* ai = addresses.head; ai && Clock::now() < deadline; ai = ai->ai_next) {
        const NativeSocket socket = open_nonblocking(ai);
        if (socket == INVALID_NATIVE_SOCKET) {
            last_error = last_socket_error();
            continue;
        }
        on_socket(socket);
        int error = ::connect(socket, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) == 0
                        ? 0
                        : last_socket_error();
        if (error == IN_PROGRESS) error = finish_connect(socket, deadline, cancelled);
        if (error != 0) {
            last_error = error;
            // Comes before the close because the system may give the same number to another socket
            // straight afterwards.
            on_socket(INVALID_NATIVE_SOCKET);
            close_socket(socket);
            // Other failures move on to the next address, and the last one is reported: refused,
            // then timed out, gives timed out.
            if (error == ABORTED) break;
            continue;
        }
        set_blocking(socket);
        // Turns off Nagle's algorithm, so small writes don't wait for earlier data to be
        // acknowledged.
        const int yes = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes),
                     sizeof yes);
        result.socket = socket;
        return result;
    }
    result.error = socket_error_code(last_error);
    result.detail = socket_error_text(last_error);
    return result;
}

// Ends both directions but keeps the descriptor, so its number can't be reused until close_socket.
void shutdown_socket(NativeSocket socket) noexcept {
    if (socket == INVALID_NATIVE_SOCKET) return;
#if defined(_WIN32)
    ::shutdown(socket, SD_BOTH);
#else
    ::shutdown(socket, SHUT_RDWR);
#endif
}

void close_socket(NativeSocket socket) noexcept {
    if (socket == INVALID_NATIVE_SOCKET) return;
#if defined(_WIN32)
    ::closesocket(socket);
#else
    ::close(socket);
#endif
}

// Both sockets name one connection: closing either leaves the other open, while a shutdown through
// either ends it for both. error is written only on failure.
NativeSocket duplicate_socket(NativeSocket socket, std::error_code& error) {
#if defined(_WIN32)
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(socket, GetCurrentProcessId(), &info) != 0) {
        error = socket_error_code(last_socket_error());
        return INVALID_NATIVE_SOCKET;
    }
    const SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                   &info, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET) error = socket_error_code(last_socket_error());
    return copy;
#else
    const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) error = socket_error_code(errno);
    return copy;
#endif
}

std::optional<SocketIdentity> socket_identity(NativeSocket socket) {
    if (socket == INVALID_NATIVE_SOCKET) return std::nullopt;
#if defined(_WIN32)
    // A SOCKET value is not handed out again while the socket is open, and
    // the callers hold it open.
    return SocketIdentity{0, static_cast<std::uint64_t>(socket)};
#else
    struct stat st {};
    // Duplicates share an inode, so they give the same pair although their descriptor numbers
    // differ.
    if (::fstat(socket, &st) != 0) return std::nullopt;
    return SocketIdentity{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino)};
#endif
}

}  // namespace tavrel::platform
