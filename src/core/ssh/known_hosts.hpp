#pragma once

// The known-hosts store: the host keys of the capture stations met so far,
// in OpenSSH's known_hosts format, shared by every connection of the engine.
// A new host is recorded and accepted (trust on first use); a host whose key
// differs from the recorded one, of the same or another key type, is refused.

#include <filesystem>
#include <mutex>
#include <string>

struct ssh_session_struct;

namespace tavrel::ssh {

class KnownHosts {
public:
    explicit KnownHosts(std::filesystem::path file);
    KnownHosts(const KnownHosts&) = delete;
    KnownHosts& operator=(const KnownHosts&) = delete;

    const std::filesystem::path& file() const { return _file; }

private:
    friend class Session;
    // Creates the store, owner-only, if missing: the library reads it
    // already while connecting, and complains when it is absent.
    void ensure_exists() const;
    // Checks the key that a connected session's server presented. Raises
    // HostKeyError for a changed key, Error when the store cannot be read or
    // written. Look-up and first-use recording run under one lock (and a file
    // lock against other processes), so two first connections record one key.
    void verify(ssh_session_struct* session, const std::string& host, int port);

    std::filesystem::path _file;
    std::mutex _lock;
};

}  // namespace tavrel::ssh
