#pragma once

// One SSH connection to a capture station, logged in by password.
//
// A Session belongs to the thread that made it: only that thread connects,
// uses and destroys it (the SSH library is not thread-safe, and freeing a
// session while another thread uses it crashes). Any other thread may call
// abort(), which shuts the socket down so that whatever the owner is blocked
// in (connect, login, command output, SFTP read) fails within moments.
// A stop token given at construction does the same when stop is requested.
//
// Every wait on the station has a no-progress limit (see Watchdog): a
// station that falls silent fails the call like a dropped connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/platform/socket.hpp"
#include "core/ssh/watchdog.hpp"

struct ssh_session_struct;

namespace tavrel::ssh {

class KnownHosts;

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds AUTH_TIMEOUT{30};
inline constexpr std::chrono::seconds CHANNEL_OPEN_TIMEOUT{45};

// Fast authenticated ciphers first; CTR for older stations.
inline constexpr const char* CIPHER_PREFERENCE =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes128-ctr,aes192-ctr,aes256-ctr";

// The thread-safe part of a Session: what another thread needs to make it
// fail. It outlives the Session when shared, so an engine's registry may
// hold it and call abort() at any time without racing the Session's end.
class AbortHandle {
public:
    // Shuts the socket down; every blocked or later call of the session
    // fails with NetworkError (connection_aborted) "SSH connection closed".
    // Does nothing once the session is gone.
    void abort() noexcept;
    bool aborted() const { return _reason.load() != Reason::None; }

private:
    friend class Session;
    friend class Watchdog;
    enum class Reason { None, Stopped, TimedOut };
    void _abort(Reason reason, std::string text) noexcept;
    bool _is_socket(platform::NativeSocket socket) const;  // the same socket as ours
    void _set_socket(platform::NativeSocket socket);
    platform::NativeSocket _take_socket();  // for closing

    mutable std::mutex _lock;  // guards the socket fields and _text
    platform::NativeSocket _socket = platform::INVALID_NATIVE_SOCKET;
    std::optional<platform::SocketIdentity> _identity;
    std::atomic<Reason> _reason{Reason::None};
    std::string _text;
};

struct ConnectOptions {
    std::string host;  // as given: name, IPv4 or IPv6 address (no brackets)
    int port = 22;
    std::string user;
    std::string password;
    // TCP connect and handshake together; the login has a budget of its own.
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
    std::chrono::milliseconds auth_timeout = AUTH_TIMEOUT;
    // Longest wait for the station's next byte in any call of the session.
    std::chrono::milliseconds no_progress_limit = NO_PROGRESS_LIMIT;
    // Bytes after which the keys are renegotiated; 0 keeps the library's
    // default (about 1 GiB for AES). Only honoured up to what the cipher
    // allows safely.
    std::uint64_t rekey_data_limit = 0;
};

class Session {
public:
    // A stop request on `stop` aborts the session (see abort()).
    explicit Session(KnownHosts& known_hosts, std::stop_token stop = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects, checks the host key against the store and logs in with the
    // password alone (no agent, no key files, no ~/.ssh/config). Raises
    // NetworkError (resolve, refuse, reset, time-out, abort), HostKeyError,
    // AuthenticationError (password refused) or Error (other protocol
    // failures). A login that runs out of time is a NetworkError (timed out),
    // not a refusal; so is a station that falls silent for the no-progress
    // limit, with no_progress_message() as its text.
    void connect(const ConnectOptions& options);

    // Thread-safe; see AbortHandle.
    void abort() noexcept { _abort->abort(); }
    bool aborted() const { return _abort->aborted(); }
    std::shared_ptr<AbortHandle> abort_handle() const { return _abort; }

    bool is_connected() const;
    // The cipher negotiated for data from the station, e.g. "aes128-gcm@openssh.com".
    std::string cipher() const;
    // The library's text for the last failure.
    std::string error_text() const;
    const std::string& host() const { return _host; }
    int port() const { return _port; }

    // Raises the exception that fits the session's last failure: the abort
    // or time-out if there was one, a NetworkError for a broken socket or a
    // time-out, an Error with the library's text otherwise. For the layer's
    // own classes.
    [[noreturn]] void raise_failure() const;
    // Limit for the library's blocking waits (channel open, replies).
    void set_timeout(std::chrono::milliseconds timeout);

private:
    friend class Channel;
    friend class Sftp;
    friend class SftpFile;
    friend class SftpReader;
    ssh_session_struct* handle() const { return _session; }
    platform::NativeSocket _open_socket(const ConnectOptions& options,
                                        std::chrono::steady_clock::time_point deadline);
    void _set_option(int option, const void* value);
    void _login(const ConnectOptions& options);
    // Guards one wait on the station with the no-progress limit.
    Watchdog::Wait _wait() const { return Watchdog::Wait(_watchdog.get()); }
    void _progress() const {
        if (_watchdog) _watchdog->progress();
    }

    struct Aborter {
        std::shared_ptr<AbortHandle> handle;
        void operator()() const noexcept { handle->abort(); }
    };

    KnownHosts& _known_hosts;
    ssh_session_struct* _session = nullptr;
    std::string _host;
    int _port = 0;
    // The library's copy of our socket.
    platform::NativeSocket _library_socket = platform::INVALID_NATIVE_SOCKET;
    bool _library_took_socket = false;
    std::shared_ptr<AbortHandle> _abort = std::make_shared<AbortHandle>();
    std::stop_callback<Aborter> _on_stop;
    std::unique_ptr<Watchdog> _watchdog;  // from connect on
};

}  // namespace tavrel::ssh
