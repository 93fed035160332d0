/*
 * Accepts or refuses the key a server presented, by turning libssh's verdict into a plain return
 * or an exception. Session::connect points libssh at this same store, calls ensure_exists before
 * the handshake and verify between handshake and login, so a throw here keeps the password from
 * being sent.
 */
#include "core/ssh/known_hosts.hpp"

#include <libssh/libssh.h>

#include <fmt/format.h>

#include "core/platform/file_lock.hpp"
#include "core/platform/platform.hpp"
#include "core/ssh/known_host_types.hpp"
#include "core/ssh/ssh_errors.hpp"

namespace tavrel::ssh {

KnownHosts::KnownHosts(std::filesystem::path file) : _file(std::move(file)) {}

void KnownHosts::ensure_exists() const { platform::ensure_private_file(_file); }

void KnownHosts::verify(ssh_session session, const std::string& host, int port) {
    // Both locks are held until return or throw; the mutex covers only threads sharing this
    // object.
    std::lock_guard guard(_lock);
    // The window and tavrel-cli may connect at the same time.
    platform::ExclusiveFileLock file_lock(_file);
    switch (ssh_session_is_known_server(session)) {
        case SSH_KNOWN_HOSTS_OK:
            return;
        // OTHER means the host is recorded under a different key type; handled as unknown, it
        // would be recorded and accepted.
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            throw HostKeyError(host_key_changed_text(host, port, _file));
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            if (ssh_session_update_known_hosts(session) != SSH_OK)
                throw Error(fmt::format("could not record the host key of {} in {}: {}",
                                        host_display(host, port), platform::path_to_utf8(_file),
                                        ssh_get_error(session)));
            return;
        case SSH_KNOWN_HOSTS_ERROR:
        // A verdict not listed above refuses the connection too.
        default:
            throw Error(fmt::format("could not check the host key of {} against {}: {}",
                                    host_display(host, port), platform::path_to_utf8(_file),
                                    ssh_get_error(session)));
    }
}

}  // namespace tavrel::ssh
