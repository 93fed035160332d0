#include "core/ssh/session.hpp"

#include <libssh/libssh.h>

#include <fmt/format.h>

#include "core/platform/platform.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/ssh/library.hpp"
#include "core/ssh/ssh_errors.hpp"

namespace tavrel::ssh {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* ABORTED_TEXT = "SSH connection closed";

long whole_seconds(std::chrono::milliseconds ms) {
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(ms).count());
}

}  // namespace

Session::Session(KnownHosts& known_hosts, std::stop_token stop)
    : _known_hosts(known_hosts), _on_stop(stop, Aborter{_abort}) {
    init_thread_logging();
    _session = ssh_new();
    if (!_session) throw Error("could not create an SSH session");
}

Session::~Session() {
    // The library forgets its copy of the socket on disconnect without
    // closing it, but closes it itself when a connection fails; then the
    // number may soon name another thread's file and must be left alone.
    const bool library_holds_copy = _library_socket != platform::INVALID_NATIVE_SOCKET &&
                                    ssh_get_fd(_session) == _library_socket;
    if (ssh_is_connected(_session)) {
        const auto wait = _wait();
        ssh_disconnect(_session);
    }
    ssh_free(_session);
    if (library_holds_copy) {
        platform::close_socket(_library_socket);
    } else if (_library_socket != platform::INVALID_NATIVE_SOCKET && !_library_took_socket) {
        // A copy the library may never have taken. Our own descriptor keeps
        // the socket alive, so a number that still shows its identity is it.
        if (_abort->_is_socket(_library_socket)) platform::close_socket(_library_socket);
    }
    _watchdog.reset();
    platform::close_socket(_abort->_take_socket());
}

bool AbortHandle::_is_socket(platform::NativeSocket socket) const {
    const auto identity = platform::socket_identity(socket);
    std::lock_guard guard(_lock);
    return identity && _identity && *identity == *_identity;
}

void AbortHandle::_set_socket(platform::NativeSocket socket) {
    const auto identity = platform::socket_identity(socket);
    std::lock_guard guard(_lock);
    _socket = socket;
    _identity = identity;
}

platform::NativeSocket AbortHandle::_take_socket() {
    std::lock_guard guard(_lock);
    return std::exchange(_socket, platform::INVALID_NATIVE_SOCKET);
}

void AbortHandle::abort() noexcept { _abort(Reason::Stopped, ABORTED_TEXT); }

void AbortHandle::_abort(Reason reason, std::string text) noexcept {
    std::lock_guard guard(_lock);
    Reason none = Reason::None;
    if (_reason.compare_exchange_strong(none, reason)) _text = std::move(text);
    // Only the session's owner closes _socket, under this lock, so the number
    // still names our socket; shutting it down also ends the library's copy.
    platform::shutdown_socket(_socket);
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
    const auto deadline = Clock::now() + options.connect_timeout;
    _watchdog = std::make_unique<Watchdog>(_abort, options.no_progress_limit);
    _host = options.host;
    _port = options.port;
    const unsigned port = static_cast<unsigned>(options.port);
    const int yes = 1;
    const int no = 0;
    const bool process_config = false;
    const std::string store = platform::path_to_utf8(_known_hosts.file());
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
    _known_hosts.ensure_exists();

    // The library gets a copy of our socket: it closes that copy when a
    // connection fails, and another thread must never shut down a number
    // that has been closed and handed out again.
    const platform::NativeSocket socket = _open_socket(options, deadline);
    std::error_code copy_error;
    _library_socket = platform::duplicate_socket(socket, copy_error);
    if (_library_socket == platform::INVALID_NATIVE_SOCKET)
        throw NetworkError(
            copy_error, fmt::format("could not set up the connection: {}", copy_error.message()));
    _set_option(SSH_OPTIONS_FD, &_library_socket);
    // The handshake gets what is left of the connect budget.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    set_timeout(std::max(left, std::chrono::milliseconds(1)));
    const int connected = [&] {
        const auto wait = _wait();
        return ssh_connect(_session);
    }();
    // The library puts the copy into its socket when the handshake starts;
    // only a failure before that leaves it unclaimed (and looking closed).
    _library_took_socket = connected == SSH_OK || ssh_get_fd(_session) == _library_socket;
    if (connected != SSH_OK) raise_failure();
    _known_hosts.verify(_session, _host, _port);
    _login(options);
}

// Our own TCP connect: it gives the system's error for a refused or
// unreachable station, honours the time-out, and can be aborted from another
// thread while it waits.
platform::NativeSocket Session::_open_socket(const ConnectOptions& options,
                                             Clock::time_point deadline) {
    auto result = platform::connect_tcp(
        options.host, options.port, deadline,
        [this](platform::NativeSocket socket) { _abort->_set_socket(socket); },
        [this] { return aborted(); });
    if (result.socket != platform::INVALID_NATIVE_SOCKET) return result.socket;
    if (aborted()) raise_failure();
    if (result.resolve_failed)
        throw NetworkError(result.error, fmt::format("Could not resolve host name {}: {}",
                                                     options.host, result.detail));
    throw NetworkError(result.error, fmt::format("Could not connect to {} port {}: {}",
                                                 options.host, options.port, result.detail));
}

void Session::_login(const ConnectOptions& options) {
    set_timeout(options.auth_timeout);
    const int outcome = [&] {
        const auto wait = _wait();
        return ssh_userauth_password(_session, nullptr, options.password.c_str());
    }();
    switch (outcome) {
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
