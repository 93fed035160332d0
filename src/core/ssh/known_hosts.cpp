#include "core/ssh/known_hosts.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/ssh/known_host_types.hpp"
#include "core/ssh/ssh_errors.hpp"

namespace tavrel::ssh {

namespace {

int open_store(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// Serializes with other Tavrel processes (the window and tavrel-cli may
// connect at the same time).
class StoreFileLock {
public:
    explicit StoreFileLock(const std::filesystem::path& file) : _fd(open_store(file)) {
        if (_fd >= 0) ::flock(_fd, LOCK_EX);
    }
    ~StoreFileLock() {
        if (_fd >= 0) ::close(_fd);  // closing releases the lock
    }
    StoreFileLock(const StoreFileLock&) = delete;
    StoreFileLock& operator=(const StoreFileLock&) = delete;

private:
    int _fd = -1;
};

}  // namespace

KnownHosts::KnownHosts(std::filesystem::path file) : _file(std::move(file)) {}

void KnownHosts::ensure_exists() const {
    const int fd = open_store(_file);
    if (fd >= 0) ::close(fd);
}

void KnownHosts::verify(ssh_session session, const std::string& host, int port) {
    std::lock_guard guard(_lock);
    StoreFileLock file_lock(_file);
    switch (ssh_session_is_known_server(session)) {
        case SSH_KNOWN_HOSTS_OK:
            return;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            throw HostKeyError(host_key_changed_text(host, port, _file));
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            if (ssh_session_update_known_hosts(session) != SSH_OK)
                throw Error(fmt::format("could not record the host key of {} in {}: {}",
                                        host_display(host, port), _file.string(),
                                        ssh_get_error(session)));
            return;
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            throw Error(fmt::format("could not check the host key of {} against {}: {}",
                                    host_display(host, port), _file.string(),
                                    ssh_get_error(session)));
    }
}

}  // namespace tavrel::ssh
