#pragma once

// One SSH connection to a capture station, logged in by password.
//
// A Session belongs to the thread that made it: only that thread connects,
// uses and destroys it (the SSH library is not thread-safe, and freeing a
// session while another thread uses it crashes). Any other thread may call
// abort(), which shuts the socket down so that whatever the owner is blocked
// in (connect, login, command output, SFTP read) fails within moments.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct ssh_session_struct;
struct stat;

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
    bool _is_socket(const struct stat& st) const;  // the same socket as ours
    void _set_socket(int fd);
    int _take_socket();  // for closing

    mutable std::mutex _lock;  // guards the socket fields and _text
    int _fd = -1;
    unsigned long long _device = 0;
    unsigned long long _inode = 0;
    std::atomic<Reason> _reason{Reason::None};
    std::string _text;
};

struct ConnectOptions {
    std::string host;  // as given: name, IPv4 or IPv6 address (no brackets)
    int port = 22;
    std::string user;
    std::string password;
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;  // TCP connect and handshake
    std::chrono::milliseconds auth_timeout = AUTH_TIMEOUT;
    // Bytes after which the keys are renegotiated; 0 keeps the library's
    // default (about 1 GiB for AES). Only honoured up to what the cipher
    // allows safely.
    std::uint64_t rekey_data_limit = 0;
};

class Session {
public:
    explicit Session(KnownHosts& known_hosts);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects, checks the host key against the store and logs in with the
    // password alone (no agent, no key files, no ~/.ssh/config). Raises
    // NetworkError (resolve, refuse, reset, time-out, abort), HostKeyError,
    // AuthenticationError (password refused) or Error (other protocol
    // failures). A login that runs out of time is a NetworkError (timed out),
    // not a refusal.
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
    friend class Watchdog;
    ssh_session_struct* handle() const { return _session; }
    int _open_socket(const ConnectOptions& options);
    void _set_option(int option, const void* value);
    void _login(const ConnectOptions& options);

    KnownHosts& _known_hosts;
    ssh_session_struct* _session = nullptr;
    std::string _host;
    int _port = 0;
    int _library_fd = -1;  // the library's copy of our socket
    bool _library_took_fd = false;
    std::shared_ptr<AbortHandle> _abort = std::make_shared<AbortHandle>();
};

}  // namespace tavrel::ssh
