#include "core/platform/staged_file.hpp"

#include "core/platform/platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* TEMP_SUFFIX = ".tavrel-part";
// Leaves room for the dot and the suffix within the usual 255-byte limit.
constexpr std::size_t LONGEST_NAME_KEPT = 200;
// Data written since the last push towards the disk before the next one.
[[maybe_unused]] constexpr std::uint64_t WRITEBACK_STEP = 8 * 1024 * 1024;

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code error) {
    throw fs::filesystem_error(what, path, error);
}

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    fail(what, path, std::error_code(error, std::generic_category()));
}

fs::path folder_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

#ifdef _WIN32

int open_for_writing(const fs::path& path, bool truncate) {
    // Windows refuses to truncate a hidden file, such as the leftover of an
    // interrupted run, so it is made a plain file first.
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    int fd = -1;
    // Unlike the POSIX form this would follow a link planted under the
    // temporary name, but making links takes special rights on Windows.
    // Nobody else may write to the file while it is open.
    const errno_t error =
        ::_wsopen_s(&fd, path.c_str(),
                    _O_WRONLY | _O_CREAT | (truncate ? _O_TRUNC : 0) | _O_BINARY | _O_NOINHERIT,
                    _SH_DENYWR, _S_IREAD | _S_IWRITE);
    if (error != 0) {
        errno = error;
        return -1;
    }
    // Explorer does not hide names that begin with a dot.
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
    return fd;
}

long long write_some(int fd, const char* data, std::size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

long long file_length(int fd) { return ::_filelengthi64(fd); }

bool seek_to(int fd, std::uint64_t offset) {
    return ::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) >= 0;
}

int close_descriptor(int fd) { return ::_close(fd); }

void remove_file(const fs::path& path) {
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::_wunlink(path.c_str());
}

int flush_descriptor(int fd) { return ::_commit(fd); }

// Flushing a file needs write access on Windows.
int open_for_flushing(const fs::path& path) {
    int fd = -1;
    const errno_t error =
        ::_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return fd;
}

// NTFS journals its own metadata; a folder cannot be flushed like a file.
void flush_folder(const fs::path&) {}

int flush_descriptors(const std::vector<int>& fds) {
    for (const int fd : fds) {
        if (flush_descriptor(fd) != 0) return errno;
    }
    return 0;
}

// Moves `from` to `to` unless something is already at `to`.
std::error_code rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        ::SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
        return {};
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return std::make_error_code(std::errc::file_exists);
    return std::error_code(static_cast<int>(error), std::system_category());
}

#else

int open_for_writing(const fs::path& path, bool truncate) {
    // A link planted under the temporary name is never followed.
    return ::open(path.c_str(),
                  O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0) | O_CLOEXEC | O_NOFOLLOW, 0666);
}

long long write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }

long long file_length(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return -1;
    return static_cast<long long>(info.st_size);
}

bool seek_to(int fd, std::uint64_t offset) {
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

int close_descriptor(int fd) { return ::close(fd); }

void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

// Flushes a file's data and metadata to the storage device. On macOS fsync
// stops at the drive's cache; F_FULLFSYNC goes through it.
int flush_descriptor(int fd) {
#if defined(__APPLE__)
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return ::fsync(fd);
}

int open_for_flushing(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

void flush_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    flush_descriptor(fd);
    ::close(fd);
}

// Brings the data of all these open files to the disk at the cost of about
// one flush rather than one per file.
int flush_descriptors(const std::vector<int>& fds) {
    // One file alone: its own flush leaves other programs' data be.
    if (fds.size() == 1) return flush_descriptor(fds.front()) == 0 ? 0 : errno;
#if defined(__linux__)
    // One file-system sync writes everything and commits the journal once.
    std::set<dev_t> done;
    for (const int fd : fds) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return errno;
        if (!done.insert(info.st_dev).second) continue;
        if (::syncfs(fd) != 0) return errno;
    }
    return 0;
#else
    // fsync hands each file to the drive; on macOS one full flush of the
    // drive's cache then covers them all.
    for (const int fd : fds) {
        if (::fsync(fd) != 0) return errno;
    }
#if defined(__APPLE__)
    if (!fds.empty()) ::fcntl(fds.back(), F_FULLFSYNC);
#endif
    return 0;
#endif
}

// Moves `from` to `to` unless something is already at `to`.
std::error_code rename_without_replacing(const fs::path& from, const fs::path& to) {
    const auto last_error = [] { return std::error_code(errno, std::generic_category()); };
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return last_error();
#elif defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
    if (errno != ENOTSUP) return last_error();
#endif
    // File systems without an exclusive rename: a hard link fails the same
    // way when the name is taken.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    const int link_error = errno;
    if (link_error != EPERM && link_error != ENOSYS && link_error != ENOTSUP &&
        link_error != EOPNOTSUPP && link_error != EMLINK) {
        return std::error_code(link_error, std::generic_category());
    }
    // Nor hard links (exFAT and FAT shuttle drives): look, then rename. Only
    // a file made at that very name in between could still be replaced.
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) return std::make_error_code(std::errc::file_exists);
    if (errno != ENOENT) return last_error();
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

#endif

}  // namespace

fs::path StagedFile::temp_path_for(const fs::path& final_path) {
    // The native form: on Windows string() would squeeze the name through
    // the ANSI code page.
    const fs::path file_name = final_path.filename();
    const fs::path::string_type& name = file_name.native();
    fs::path temp_name;
    if (name.size() <= LONGEST_NAME_KEPT) {
        temp_name = ".";
        temp_name += file_name;
    } else {
        temp_name = fmt::format(".tavrel-{:016x}", std::hash<fs::path::string_type>{}(name));
    }
    temp_name += TEMP_SUFFIX;
    return final_path.parent_path() / temp_name;
}

bool StagedFile::is_temp_name(const fs::path& file_name) {
    const fs::path::string_type& name = file_name.native();
    const fs::path suffix(TEMP_SUFFIX);
    const fs::path::string_type& tail = suffix.native();
    return name.size() > tail.size() + 1 && name.front() == '.' &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

std::size_t remove_stale_staged_files(const fs::path& folder) {
    std::size_t removed = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                        error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (!StagedFile::is_temp_name(it->path().filename())) continue;
        if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
        if (fs::remove(it->path(), ignored)) ++removed;
    }
    return removed;
}

void flush_placed_files(std::span<const fs::path> paths) {
    // Open descriptors are few per process: a card of many files goes in
    // groups.
    constexpr std::size_t GROUP = 256;
    std::set<fs::path> folders;
    for (std::size_t first = 0; first < paths.size(); first += GROUP) {
        const std::span<const fs::path> group =
            paths.subspan(first, std::min(GROUP, paths.size() - first));
        std::vector<int> fds;
        const auto close_all = [&fds] {
            for (const int fd : fds) close_descriptor(fd);
        };
        for (const fs::path& path : group) {
            const int fd = open_for_flushing(path);
            if (fd < 0) {
                const int error = errno;
                close_all();
                fail("cannot open to flush", path, error);
            }
            fds.push_back(fd);
            folders.insert(folder_of(path));
        }
        const int error = flush_descriptors(fds);
        close_all();
        if (error != 0) fail("cannot flush", group.front(), error);
    }
    for (const fs::path& folder : folders) flush_folder(folder);
}

StagedFile::StagedFile(fs::path final_path, bool durable, std::uint64_t resume_at)
    : _final(std::move(final_path)), _temp(temp_path_for(_final)), _durable(durable) {
    // A leftover of an earlier, interrupted run is emptied and reused, unless
    // the copy goes on with it.
    _fd = open_for_writing(_temp, resume_at == 0);
    if (_fd < 0) fail("cannot create the download file", _temp, errno);
    if (resume_at == 0) return;
    // Whatever the file holds besides the bytes resumed was never proven.
    const long long length = file_length(_fd);
    if (length < 0 || static_cast<std::uint64_t>(length) != resume_at || !seek_to(_fd, resume_at)) {
        const int error = length < 0 ? errno : EINVAL;
        close_descriptor(_fd);
        _fd = -1;
        fail("cannot go on with the download file", _temp, error);
    }
    _written = resume_at;
    _writeback_from = resume_at;
}

StagedFile::~StagedFile() { _discard(); }

void StagedFile::_remove_companion() noexcept {
    if (_companion.empty()) return;
    remove_file(_companion);
    _companion.clear();
}

void StagedFile::_discard() noexcept {
    if (_fd >= 0) {
        close_descriptor(_fd);
        _fd = -1;
    }
    if (_keep || _temp.empty()) return;
    // The description first: a record left without its file would describe
    // whatever comes next under that name.
    _remove_companion();
    remove_file(_temp);
    _temp.clear();
}

void StagedFile::flush() {
    if (_fd < 0) fail("cannot flush a finished download file", _final, EBADF);
    if (flush_descriptor(_fd) != 0) fail("cannot flush", _temp, errno);
}

void StagedFile::write(const char* data, std::size_t size) {
    if (_fd < 0) fail("cannot write to a finished download file", _final, EBADF);
    while (size > 0) {
        const long long n = write_some(_fd, data, size);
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
    if (_durable && flush_descriptor(_fd) != 0) {
        const int error = errno;
        _discard();
        fail("cannot flush", _final, error);
    }
    _move_into_place();
    // The new name must reach the disk too, or a power cut could lose a file
    // already reported copied.
    if (_durable) flush_folder(folder_of(_final));
}

void StagedFile::_move_into_place() {
    try {
        if (_fd < 0) fail("cannot commit a download file twice", _final, EBADF);
        const int fd = _fd;
        _fd = -1;
        if (close_descriptor(fd) != 0) fail("cannot close", _temp, errno);
        // A time that cannot be set leaves the file as it is: it is whole.
        if (_mtime > 0) (void)set_file_times(_temp, _mtime);
        if (const std::error_code error = rename_without_replacing(_temp, _final))
            fail("cannot move the download into place", _final, error);
    } catch (...) {
        _keep = false;
        _discard();
        throw;
    }
    _temp.clear();
    _remove_companion();
}

// ---------------------------------------------------------------------------
// StagedBatch

void StagedBatch::_commit_files(std::vector<std::unique_ptr<StagedFile>> files, bool durable,
                                const FileCheck& check, const FlushedHook& flushed) {
    if (files.empty()) return;
    if (durable) {
        std::vector<int> fds;
        for (const auto& file : files) fds.push_back(file->_fd);
        if (const int error = flush_descriptors(fds); error != 0)
            fail("cannot flush", files.front()->final_path(), error);
    }
    if (flushed) {
        for (const auto& file : files) flushed(*file);
    }
    std::exception_ptr first_failure;
    std::set<fs::path> folders;
    for (auto& file : files) {
        try {
            if (check) check(*file);
            file->_move_into_place();
            folders.insert(folder_of(file->final_path()));
        } catch (...) {
            if (!first_failure) first_failure = std::current_exception();
        }
    }
    if (durable) {
        for (const auto& folder : folders) flush_folder(folder);
    }
    if (first_failure) std::rethrow_exception(first_failure);
}

StagedBatch::~StagedBatch() {
    if (_flight.valid()) _flight.wait();
}

void StagedBatch::add(std::unique_ptr<StagedFile> file) {
    _bytes += file->size_written();
    _targets.insert(file->final_path());
    _files.push_back(std::move(file));
}

bool StagedBatch::holds(const fs::path& final_path) const {
    return _targets.contains(final_path) || _flight_targets.contains(final_path);
}

void StagedBatch::_finish_flight() {
    if (!_flight.valid()) return;
    std::future<void> flight = std::move(_flight);
    _flight_targets.clear();
    flight.get();
}

void StagedBatch::commit() {
    _finish_flight();
    std::vector<std::unique_ptr<StagedFile>> files;
    files.swap(_files);
    _targets.clear();
    _bytes = 0;
    _commit_files(std::move(files), _durable, _check, _flushed);
}

void StagedBatch::commit_in_background() {
    _finish_flight();
    if (_files.empty()) return;
    std::vector<std::unique_ptr<StagedFile>> files;
    files.swap(_files);
    _flight_targets.swap(_targets);
    _bytes = 0;
    _flight = std::async(std::launch::async, [files = std::move(files), durable = _durable,
                                              check = _check, flushed = _flushed]() mutable {
        _commit_files(std::move(files), durable, check, flushed);
    });
}

}  // namespace tavrel::platform
