#pragma once

// The SFTP subsystem on a logged-in session: stat and read-only file access.
// Like its Session, an Sftp and its files belong to one thread at a time,
// and must be destroyed before the Session (files before their Sftp).

#include <chrono>
#include <cstdint>
#include <string>

#include "core/ssh/session.hpp"

struct sftp_session_struct;
struct sftp_file_struct;

namespace tavrel::ssh {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileAttributes {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds since the Unix epoch
    FileType type = FileType::Other;
    std::uint32_t permissions = 0;
};

class SftpFile;

class Sftp {
public:
    // Opens the subsystem's channel (within `open_timeout`) and greets the server.
    explicit Sftp(Session& session, std::chrono::milliseconds open_timeout = CHANNEL_OPEN_TIMEOUT);
    ~Sftp();
    Sftp(const Sftp&) = delete;
    Sftp& operator=(const Sftp&) = delete;

    // Links followed. Raises SftpError for the server's refusals.
    FileAttributes stat(const std::string& path);
    FileAttributes lstat(const std::string& path);
    SftpFile open(const std::string& path);

    Session& session() const { return _session; }
    // Raises SftpError with the server's status when the connection is
    // sound, else what Session::raise_failure gives.
    [[noreturn]] void raise_failure() const;

private:
    Session& _session;
    sftp_session_struct* _sftp = nullptr;
};

// A remote file open for reading. Closed when destroyed.
class SftpFile {
public:
    SftpFile(SftpFile&& other) noexcept;
    SftpFile& operator=(SftpFile&&) = delete;
    ~SftpFile();

    FileAttributes stat();
    // Closes now and reports a failure (the destructor swallows it).
    void close();
    const std::string& path() const { return _path; }
    Sftp& sftp() const { return *_sftp; }

private:
    friend class Sftp;
    friend class SftpReader;
    sftp_file_struct* handle() const { return _file; }
    SftpFile(Sftp& sftp, sftp_file_struct* file, std::string path);

    Sftp* _sftp;
    sftp_file_struct* _file;
    std::string _path;
};

}  // namespace tavrel::ssh
