#include "core/platform/staged_file.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>

namespace tavrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* TEMP_SUFFIX = ".tavrel-part";
// Leaves room for the dot and the suffix within the usual 255-byte limit.
constexpr std::size_t LONGEST_NAME_KEPT = 200;
// Data written since the last push towards the disk before the next one.
constexpr std::uint64_t WRITEBACK_STEP = 8 * 1024 * 1024;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Flushes a file's data and metadata to the storage device. On macOS fsync
// stops at the drive's cache; F_FULLFSYNC goes through it.
int flush_descriptor(int fd) {
#if defined(__APPLE__)
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return ::fsync(fd);
}

void flush_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    flush_descriptor(fd);
    ::close(fd);
}

// Moves `from` to `to` unless something is already at `to`.
int rename_without_replacing(const fs::path& from, const fs::path& to) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#elif defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
    if (errno != ENOTSUP) return errno;
#endif
    // File systems without an exclusive rename: a hard link fails the same
    // way when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

fs::path StagedFile::temp_path_for(const fs::path& final_path) {
    const std::string name = final_path.filename().string();
    std::string temp_name =
        name.size() <= LONGEST_NAME_KEPT
            ? fmt::format(".{}{}", name, TEMP_SUFFIX)
            : fmt::format(".tavrel-{:016x}{}", std::hash<std::string>{}(name), TEMP_SUFFIX);
    return final_path.parent_path() / temp_name;
}

StagedFile::StagedFile(fs::path final_path, bool durable)
    : _final(std::move(final_path)), _temp(temp_path_for(_final)), _durable(durable) {
    // A leftover of an earlier, interrupted run is emptied and reused; a
    // link planted under the temporary name is never followed.
    _fd = ::open(_temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (_fd < 0) fail("cannot create the download file", _temp, errno);
}

StagedFile::~StagedFile() { _discard(); }

void StagedFile::_discard() noexcept {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    if (!_temp.empty()) {
        ::unlink(_temp.c_str());
        _temp.clear();
    }
}

void StagedFile::write(const char* data, std::size_t size) {
    if (_fd < 0) fail("cannot write to a finished download file", _final, EBADF);
    while (size > 0) {
        const ssize_t n = ::write(_fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write", _temp, errno);
        data += n;
        size -= static_cast<std::size_t>(n);
        _written += static_cast<std::uint64_t>(n);
    }
#if defined(__linux__)
    // Start writing back what is complete, so that the flush at the end has
    // little left to wait for and dirty pages do not pile up in memory.
    if (_durable && _written - _writeback_from >= WRITEBACK_STEP) {
        ::sync_file_range(_fd, static_cast<off_t>(_writeback_from),
                          static_cast<off_t>(_written - _writeback_from), SYNC_FILE_RANGE_WRITE);
        _writeback_from = _written;
    }
#endif
}

void StagedFile::commit() {
    if (_fd < 0) fail("cannot commit a download file twice", _final, EBADF);
    try {
        if (_durable && flush_descriptor(_fd) != 0) fail("cannot flush", _temp, errno);
        const int fd = _fd;
        _fd = -1;
        if (::close(fd) != 0) fail("cannot close", _temp, errno);
        if (const int error = rename_without_replacing(_temp, _final); error != 0)
            fail("cannot move the download into place", _final, error);
    } catch (...) {
        _discard();
        throw;
    }
    _temp.clear();
    // The new name must reach the disk too, or a power cut could lose a file
    // already reported copied.
    if (_durable) flush_folder(_final.has_parent_path() ? _final.parent_path() : fs::path("."));
}

}  // namespace tavrel::platform

#endif  // !_WIN32
