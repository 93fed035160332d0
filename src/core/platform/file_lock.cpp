/*
 * Opens a file, creating it and its parent folders when missing, and locks it as a whole against
 * other holders. The constructor waits until the lock is free, and the destructor gives it up by
 * closing the file. A failure to open or lock shows only in held().
 */
#include "core/platform/file_lock.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>

#include <unistd.h>
#include <cerrno>
#endif

namespace tavrel::platform {

namespace {

void create_parents(const std::filesystem::path& file) {
    std::error_code ignored;
    // A failure here needs no report: the open that follows fails too and its caller sees that.
    std::filesystem::create_directories(file.parent_path(), ignored);
}

}  // namespace

#if defined(_WIN32)

namespace {
HANDLE open_shared(const std::filesystem::path& file) {
    create_parents(file);
    // Full sharing lets a second process open the file and wait in LockFileEx instead of failing
    // here.
    return CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

bool ensure_private_file(const std::filesystem::path& file) {
    HANDLE h = open_shared(file);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& file) {
    HANDLE h = open_shared(file);
    if (h == INVALID_HANDLE_VALUE) return;
    _handle = h;
    // The zero offset and the two MAXDWORD length halves make the range cover the file from byte
    // 0.
    OVERLAPPED whole{};
    _held = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (_handle) CloseHandle(static_cast<HANDLE>(_handle));  // closing releases the lock
}

#else

namespace {
int open_private(const std::filesystem::path& file) {
    create_parents(file);
    // Close-on-exec matters for the lock: a descriptor inherited by a started program would keep
    // it held after this one closes.
    return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}
}  // namespace

bool ensure_private_file(const std::filesystem::path& file) {
    const int fd = open_private(file);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& file) : _fd(open_private(file)) {
    if (_fd < 0) return;
    int rc;
    do {
        // A signal handler can interrupt the wait, so EINTR tries again; other errors leave the
        // lock unheld.
        rc = ::flock(_fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    _held = rc == 0;
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (_fd >= 0) ::close(_fd);  // closing releases the lock
}

#endif

}  // namespace tavrel::platform
