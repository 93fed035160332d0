#include "core/ssh/session.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "core/ssh/known_hosts.hpp"
#include "core/ssh/library.hpp"
#include "core/ssh/ssh_errors.hpp"

namespace tavrel::ssh {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds ABORT_CHECK_INTERVAL{100};
constexpr const char* ABORTED_TEXT = "SSH connection closed";

long whole_seconds(std::chrono::milliseconds ms) {
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(ms).count());
}

struct AddressList {
    addrinfo* head = nullptr;
    ~AddressList() {
        if (head) ::freeaddrinfo(head);
    }
};

}  // namespace

Session::Session(KnownHosts& known_hosts) : _known_hosts(known_hosts) {
    init_thread_logging();
    _session = ssh_new();
    if (!_session) throw Error("could not create an SSH session");
}

Session::~Session() {
    // The library forgets its copy of the socket on disconnect without
    // closing it, but closes it itself when a connection fails; then the
    // number may soon name another thread's file and must be left alone.
    const bool library_holds_copy = _library_fd >= 0 && ssh_get_fd(_session) == _library_fd;
    if (ssh_is_connected(_session)) ssh_disconnect(_session);
    ssh_free(_session);
    if (library_holds_copy) {
        ::close(_library_fd);
    } else if (_library_fd >= 0 && !_library_took_fd) {
        // A copy the library may never have taken. Our own descriptor keeps
        // the socket alive, so a number that still shows its identity is it.
        struct stat st {};
        if (::fstat(_library_fd, &st) == 0 && _abort->_is_socket(st)) ::close(_library_fd);
    }
    const int fd = _abort->_take_socket();
    if (fd >= 0) ::close(fd);
}

bool AbortHandle::_is_socket(const struct stat& st) const {
    return st.st_dev == _device && st.st_ino == _inode;
}

void AbortHandle::_set_socket(int fd) {
    struct stat st {};
    if (fd >= 0) ::fstat(fd, &st);
    std::lock_guard guard(_lock);
    _fd = fd;
    _device = st.st_dev;
    _inode = st.st_ino;
}

int AbortHandle::_take_socket() {
    std::lock_guard guard(_lock);
    const int fd = _fd;
    _fd = -1;
    return fd;
}

void AbortHandle::abort() noexcept { _abort(Reason::Stopped, ABORTED_TEXT); }

void AbortHandle::_abort(Reason reason, std::string text) noexcept {
    std::lock_guard guard(_lock);
    Reason none = Reason::None;
    if (_reason.compare_exchange_strong(none, reason)) _text = std::move(text);
    // Only the session's owner closes _fd, under this lock, so the number
    // still names our socket; shutting it down also ends the library's copy.
    if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
}

void Session::_set_option(int option, const void* value) {
    if (ssh_options_set(_session, static_cast<ssh_options_e>(option), value) < 0)
        throw Error(fmt::format("could not set an SSH option: {}", error_text()));
}

void Session::set_timeout(std::chrono::milliseconds timeout) {
    const long seconds = static_cast<long>(timeout.count() / 1000);
    const long micros = static_cast<long>(timeout.count() % 1000) * 1000;
    _set_option(SSH_OPTIONS_TIMEOUT, &seconds);
    _set_option(SSH_OPTIONS_TIMEOUT_USEC, &micros);
}

void Session::connect(const ConnectOptions& options) {
    init_thread_logging();
    _host = options.host;
    _port = options.port;
    const unsigned port = static_cast<unsigned>(options.port);
    const int yes = 1;
    const int no = 0;
    const bool process_config = false;
    const std::string store = _known_hosts.file().string();
    _set_option(SSH_OPTIONS_HOST, options.host.c_str());
    _set_option(SSH_OPTIONS_PORT, &port);
    _set_option(SSH_OPTIONS_USER, options.user.c_str());
    // The operator's ~/.ssh/config must not redirect or reconfigure us.
    _set_option(SSH_OPTIONS_PROCESS_CONFIG, &process_config);
    _set_option(SSH_OPTIONS_KNOWNHOSTS, store.c_str());
    _set_option(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, store.c_str());
    // Without it SFTP crawls at a fraction of the link speed.
    _set_option(SSH_OPTIONS_NODELAY, &yes);
    _set_option(SSH_OPTIONS_CIPHERS_C_S, CIPHER_PREFERENCE);
    _set_option(SSH_OPTIONS_CIPHERS_S_C, CIPHER_PREFERENCE);
    _set_option(SSH_OPTIONS_COMPRESSION, "no");
    _set_option(SSH_OPTIONS_PUBKEY_AUTH, &no);
    _set_option(SSH_OPTIONS_GSSAPI_AUTH, &no);
    if (options.rekey_data_limit > 0)
        _set_option(SSH_OPTIONS_REKEY_DATA, &options.rekey_data_limit);
    set_timeout(options.connect_timeout);
    _known_hosts.ensure_exists();

    // The library gets a copy of our socket: it closes that copy when a
    // connection fails, and another thread must never shut down a number
    // that has been closed and handed out again.
    const int fd = _open_socket(options);
    _library_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (_library_fd < 0)
        throw NetworkError(
            std::error_code(errno, std::system_category()),
            fmt::format("could not set up the connection: {}", std::strerror(errno)));
    _set_option(SSH_OPTIONS_FD, &_library_fd);
    const int connected = ssh_connect(_session);
    // The library puts the copy into its socket when the handshake starts;
    // only a failure before that leaves it unclaimed (and looking closed).
    _library_took_fd = connected == SSH_OK || ssh_get_fd(_session) == _library_fd;
    if (connected != SSH_OK) raise_failure();
    _known_hosts.verify(_session, _host, _port);
    _login(options);
}

// Our own TCP connect: it gives the system's error for a refused or
// unreachable station, honours the time-out, and can be aborted from another
// thread while it waits.
int Session::_open_socket(const ConnectOptions& options) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    AddressList addresses;
    const std::string service = std::to_string(options.port);
    const int rc = ::getaddrinfo(options.host.c_str(), service.c_str(), &hints, &addresses.head);
    if (rc != 0) {
        const auto code = rc == EAI_SYSTEM ? std::error_code(errno, std::system_category())
                                           : std::make_error_code(std::errc::host_unreachable);
        throw NetworkError(code, fmt::format("Could not resolve host name {}: {}", options.host,
                                             ::gai_strerror(rc)));
    }

    const auto deadline = Clock::now() + options.connect_timeout;
    int last_error = ETIMEDOUT;
    for (addrinfo* ai = addresses.head; ai && Clock::now() < deadline; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          ai->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        _abort->_set_socket(fd);
        auto give_up = [&](int error) {
            last_error = error;
            _abort->_set_socket(-1);
            ::close(fd);
        };
        int error = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
        while (error == EINPROGRESS) {
            if (aborted()) {
                give_up(ECONNABORTED);
                raise_failure();
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                error = ETIMEDOUT;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            const int ready =
                ::poll(&p, 1, static_cast<int>(std::min(left, ABORT_CHECK_INTERVAL).count()));
            if (ready < 0 && errno != EINTR) {
                error = errno;
            } else if (ready > 0) {
                socklen_t len = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            }
        }
        if (error != 0) {
            give_up(error);
            continue;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        return fd;
    }
    throw NetworkError(std::error_code(last_error, std::system_category()),
                       fmt::format("Could not connect to {} port {}: {}", options.host,
                                   options.port, std::strerror(last_error)));
}

void Session::_login(const ConnectOptions& options) {
    set_timeout(options.auth_timeout);
    switch (ssh_userauth_password(_session, nullptr, options.password.c_str())) {
        case SSH_AUTH_SUCCESS:
            return;
        case SSH_AUTH_DENIED:
        case SSH_AUTH_PARTIAL: {
            std::string detail = error_text();
            throw AuthenticationError(detail.empty() ? "password refused" : detail);
        }
        case SSH_AUTH_AGAIN:
            // The library gives no text when the server took too long.
            if (aborted()) raise_failure();
            throw NetworkError(std::errc::timed_out,
                               fmt::format("SSH authentication timed out after {} seconds",
                                           whole_seconds(options.auth_timeout)));
        default:
            raise_failure();
    }
}

bool Session::is_connected() const { return ssh_is_connected(_session) != 0 && !aborted(); }

std::string Session::cipher() const {
    const char* name = ssh_get_cipher_in(_session);
    return name ? name : "";
}

std::string Session::error_text() const {
    const char* text = ssh_get_error(_session);
    return text ? text : "";
}

void Session::raise_failure() const {
    switch (_abort->_reason.load()) {
        case AbortHandle::Reason::TimedOut: {
            std::lock_guard guard(_abort->_lock);
            throw NetworkError(std::errc::timed_out, _abort->_text);
        }
        case AbortHandle::Reason::Stopped:
            throw NetworkError(std::errc::connection_aborted, ABORTED_TEXT);
        case AbortHandle::Reason::None:
            break;
    }
    std::string detail = error_text();
    if (detail.empty()) detail = "SSH protocol failure";
    if (detail.starts_with("Socket error")) throw NetworkError(std::errc::connection_reset, detail);
    if (detail.starts_with("Timeout") || detail.find("timed out") != std::string::npos)
        throw NetworkError(std::errc::timed_out, detail);
    throw Error(detail);
}

}  // namespace tavrel::ssh
