/*
 * Turns libssh's SFTP calls into C++ values, owned handles and exceptions. Sftp opens the channel
 * and greets the server; its open hands out an SftpFile, which keeps a pointer back to it for
 * waits and errors. A failed stat, open or explicit close goes to Sftp::raise_failure, which picks
 * the exception from the SFTP status and the session's state. Attribute replies end in convert,
 * which also frees the library's record.
 */
#include "core/ssh/sftp.hpp"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fmt/format.h>

#include "core/ssh/library.hpp"
#include "core/ssh/ssh_errors.hpp"

namespace tavrel::ssh {

namespace {

// O_RDONLY, which is 0 on every system; the library maps it to SSH_FXF_READ.
constexpr int OPEN_READ_ONLY = 0;

// Takes ownership of `attributes`, which must not be null: the record is freed here, so callers
// must not touch it afterwards.
FileAttributes convert(sftp_attributes attributes) {
    FileAttributes result;
    result.size = attributes->size;
    // A zero mtime64 counts as absent, and the 32-bit mtime is used instead.
    result.mtime = attributes->mtime64 ? static_cast<std::int64_t>(attributes->mtime64)
                                       : static_cast<std::int64_t>(attributes->mtime);
    result.permissions = attributes->permissions;
    switch (attributes->type) {
        case SSH_FILEXFER_TYPE_REGULAR:
            result.type = FileType::Regular;
            break;
        case SSH_FILEXFER_TYPE_DIRECTORY:
            result.type = FileType::Directory;
            break;
        case SSH_FILEXFER_TYPE_SYMLINK:
            result.type = FileType::Symlink;
            break;
        default:
            result.type = FileType::Other;
    }
    sftp_attributes_free(attributes);
    return result;
}

}  // namespace

Sftp::Sftp(Session& session, std::chrono::milliseconds open_timeout) : _session(session) {
    init_thread_logging();
    _session.set_timeout(open_timeout);
    const auto started = std::chrono::steady_clock::now();
    const auto wait = _session._wait();
    _sftp = sftp_new(session.handle());
    if (!_sftp) {
        // A null result counts as a timeout only when the full open_timeout has passed and the
        // session was not aborted; otherwise the session's own error is raised. The seconds are
        // rounded up, so 1500 ms reads as 2.
        if (!session.aborted() && std::chrono::steady_clock::now() - started >= open_timeout)
            throw Error(fmt::format("timed out opening the SFTP channel after {} seconds",
                                    std::chrono::ceil<std::chrono::seconds>(open_timeout).count()));
        session.raise_failure();
    }
    if (sftp_init(_sftp) < 0) {
        try {
            raise_failure();
        } catch (...) {
            // raise_failure still reads _sftp, so the free comes after it. The destructor does not
            // run when the constructor throws, hence the free here.
            sftp_free(_sftp);
            throw;
        }
    }
}

Sftp::~Sftp() {
    const auto wait = _session._wait();
    sftp_free(_sftp);
}

void Sftp::raise_failure() const {
    const int status = sftp_get_error(_sftp);
    // A broken connection leaves its text in the session, not in SFTP.
    if (_session.aborted() || !_session.is_connected() || status == SSH_FX_OK ||
        status == SSH_FX_CONNECTION_LOST || status == SSH_FX_NO_CONNECTION)
        _session.raise_failure();
    std::string detail = _session.error_text();
    if (detail.empty()) detail = fmt::format("SFTP server: error {}", status);
    throw SftpError(status, detail);
}

FileAttributes Sftp::stat(const std::string& path) {
    const auto wait = _session._wait();
    sftp_attributes attributes = sftp_stat(_sftp, path.c_str());
    if (!attributes) raise_failure();
    return convert(attributes);
}

FileAttributes Sftp::lstat(const std::string& path) {
    const auto wait = _session._wait();
    sftp_attributes attributes = sftp_lstat(_sftp, path.c_str());
    if (!attributes) raise_failure();
    return convert(attributes);
}

SftpFile Sftp::open(const std::string& path) {
    const auto wait = _session._wait();
    sftp_file file = sftp_open(_sftp, path.c_str(), OPEN_READ_ONLY, 0);
    if (!file) raise_failure();
    return SftpFile(*this, file, path);
}

SftpFile::SftpFile(Sftp& sftp, sftp_file_struct* file, std::string path)
    : _sftp(&sftp), _file(file), _path(std::move(path)) {}

SftpFile::SftpFile(SftpFile&& other) noexcept
    : _sftp(other._sftp), _file(other._file), _path(std::move(other._path)) {
    // Leaves the source with nothing to close, so the remote handle is closed once.
    other._file = nullptr;
}

SftpFile::~SftpFile() {
    if (!_file) return;
    const auto wait = _sftp->session()._wait();
    sftp_close(_file);
}

FileAttributes SftpFile::stat() {
    const auto wait = _sftp->session()._wait();
    sftp_attributes attributes = sftp_fstat(_file);
    if (!attributes) _sftp->raise_failure();
    return convert(attributes);
}

void SftpFile::close() {
    if (!_file) return;
    const auto wait = _sftp->session()._wait();
    const int rc = sftp_close(_file);
    // sftp_close frees the handle even when it reports an error; clearing the pointer before
    // raising keeps the destructor from closing it again.
    _file = nullptr;
    if (rc != SSH_NO_ERROR) _sftp->raise_failure();
}

}  // namespace tavrel::ssh
