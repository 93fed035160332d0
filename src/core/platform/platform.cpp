/*
 * Holds text and path helpers that compile on every system, followed by the POSIX bodies of the
 * platform calls, with macOS branches where the system call differs. The shared helpers build on
 * the per-system ones: volume_root() finds the nearest existing folder and hands it to
 * volume_root_of_existing(), and create_private_temp_file() passes the temporary folder to
 * create_private_file(). Both file writers send their bytes through write_all() but end
 * differently on failure: replace_file_atomically() removes its temporary file, while
 * create_private_file() leaves the file to the caller, who has been told its path.
 */
#include "core/platform/platform.hpp"
#include "core/platform/environment.hpp"
#include "core/platform/program_arguments.hpp"

#include "core/errors.hpp"

#include <QStandardPaths>
#include <QString>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#if defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/statvfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tavrel::platform {

namespace fs = std::filesystem;

// For Windows "a\nb" becomes "a\r\nb\r\n". The final line end is added even when the text already
// ends in one, so "a\n" gives two.
std::string as_text_lines(std::string_view text, Platform p) {
    const std::string_view eol = line_end(p);
    std::string out;
    out.reserve(text.size() + eol.size());
    for (char c : text) {
        if (c == '\n') {
            out += eol;
        } else {
            out += c;
        }
    }
    out += eol;
    return out;
}

// u8string() yields char8_t units; they are copied one by one into char, which leaves the UTF-8
// bytes unchanged.
std::string path_to_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

fs::path create_private_temp_file(std::string_view prefix, std::string_view suffix,
                                  std::string_view content,
                                  const std::function<void(const fs::path&)>& on_created) {
    return create_private_file(fs::temp_directory_path(), prefix, suffix, content, on_created);
}

fs::path user_data_dir() {
    QString location = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (location.isEmpty()) return home_dir() / ".local" / "share";
    return fs::path(location.toStdU16String()).make_preferred();
}

// With only /mnt/usb present, /mnt/usb/new/sub climbs two steps and /mnt/usb is asked about.
// Normalising first removes "..", which would mislead the climb by parent_path().
std::optional<fs::path> volume_root(const fs::path& path) {
    std::error_code error;
    fs::path existing = fs::absolute(path, error).lexically_normal();
    if (error) return std::nullopt;
    while (!fs::exists(existing, error)) {
        // The parent of a root is the root itself, so without this check a missing root would loop
        // forever.
        if (!existing.has_relative_path()) return std::nullopt;
        existing = existing.parent_path();
    }
    return volume_root_of_existing(existing);
}

#ifndef _WIN32

namespace {

// A null entry means no such user. An empty folder counts as none too, since an empty path would
// act as a relative one.
std::optional<fs::path> password_entry_home(const passwd* entry) {
    if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') {
        return std::nullopt;
    }
    return fs::path(entry->pw_dir);
}

// A null name asks for the user running the process. The entry's strings lie in `buffer`, so the
// folder is copied into a path before the buffer goes away.
std::optional<fs::path> lookup_home(const char* name) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = name == nullptr ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                             : getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0) return std::nullopt;
    return password_entry_home(found);
}

}  // namespace

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return fs::path(home);
    }
    if (auto home = lookup_home(nullptr)) return *home;
    throw RuntimeError("Could not determine the home folder.");
}

std::optional<fs::path> user_home_dir(const std::string& name) {
    if (name.empty()) return home_dir();
    return lookup_home(name.c_str());
}

std::optional<fs::path> windows_desktop_dir() { return std::nullopt; }

std::optional<fs::path> executable_dir() {
    std::error_code ec;
#if defined(__APPLE__)
    // The first call has no room and only reports the size needed, terminator included.
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    fs::path exe = fs::canonical(fs::path(buffer.c_str()), ec);
#else
    fs::path exe = fs::canonical("/proc/self/exe", ec);
#endif
    if (ec) return std::nullopt;
    return exe.parent_path();
}

// access() judges by the real user id, not the effective one.
bool is_writable(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

namespace {

[[noreturn]] void throw_fs_error(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// One write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
// remaining 6.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_fs_error("cannot write", path, errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void replace_file_atomically(const fs::path& path, std::string_view bytes) {
    // A bare file name has an empty parent, which stands for the current folder. The temporary
    // file must sit beside the target because rename does not cross file systems.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw_fs_error("cannot create a temporary file beside", path, errno);
    try {
        write_all(fd, bytes, temp);
        // Flushed before the rename; otherwise a crash could leave the new name pointing at
        // contents that never reached the disk.
        if (::fsync(fd) != 0) throw_fs_error("cannot flush", temp, errno);
        // Cleared before closing, so that the handler below does not close the number again when
        // close fails; another thread may own it by then.
        int fd_to_close = fd;
        fd = -1;
        if (::close(fd_to_close) != 0) throw_fs_error("cannot close", temp, errno);
        if (::rename(temp.c_str(), path.c_str()) != 0)
            throw_fs_error("cannot replace", path, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    // The rename itself must reach the disk too, or a crash could bring back
    // the old file after the new one was reported written.
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so a folder that cannot be opened is not
    // reported as a failure.
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

fs::path create_private_file(const fs::path& folder, std::string_view prefix,
                             std::string_view suffix, std::string_view content,
                             const std::function<void(const fs::path&)>& on_created) {
    // Prefix "key-" and suffix ".txt" give "key-XXXXXX.txt"; mkostemps needs the suffix length, 4
    // here, to find the X's it fills in.
    std::string name = (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    // mkostemps creates the file with mode 0600 before anything is written,
    // and no child inherits its descriptor.
    const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) throw_fs_error("cannot create", name, errno);
    const fs::path path = name;
    try {
        on_created(path);
        write_all(fd, content, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw_fs_error("cannot close", path, errno);
    return path;
}

std::error_code make_owner_only(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::error_code(errno, std::generic_category());
    const mode_t mode = S_ISDIR(info.st_mode) ? 0700 : 0600;
    if (::chmod(path.c_str(), mode) != 0) return std::error_code(errno, std::generic_category());
    return {};
}

// O_APPEND puts each write at the current end of the file, even when other writers have it open.
// On failure the result is null, with errno telling why.
std::FILE* open_for_append(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

bool runs_programs(const fs::path& folder) {
#if defined(__APPLE__)
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return true;
    return (info.f_flags & MNT_NOEXEC) == 0;
#else
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return true;
    return (info.f_flag & ST_NOEXEC) == 0;
#endif
}

unsigned long current_process_id() { return static_cast<unsigned long>(::getpid()); }

// Signal 0 checks for existence without sending anything. Id 0 would address our own process
// group, and a value too large for pid_t could turn negative and address another, so both are
// turned away. EPERM means the process exists but belongs to someone else.
bool process_is_running(unsigned long id) {
    if (id == 0 || id > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) return false;
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

std::optional<FileFacts> stat_followed(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileFacts{S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtime)};
}

// The volume begins where the parent folder is on another device, or at the
// root.
std::optional<fs::path> volume_root_of_existing(const fs::path& path) {
    // Links are resolved first, so that each parent is a real one. If /mnt/usb is on another
    // device than /mnt, the climb from /mnt/usb/photos stops at /mnt/usb.
    std::error_code error;
    fs::path root = fs::canonical(path, error);
    struct stat info {};
    if (error || ::stat(root.c_str(), &info) != 0) return std::nullopt;
    while (root.has_relative_path()) {
        const fs::path parent = root.parent_path();
        struct stat above {};
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != info.st_dev) break;
        root = parent;
    }
    return root;
}

std::error_code set_file_times(const fs::path& path, std::int64_t seconds) {
    // The first entry is the access time, the second the modification time.
    const timespec times[2] = {{static_cast<time_t>(seconds), 0},
                               {static_cast<time_t>(seconds), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

void set_current_thread_name(const std::string& name) {
#if defined(__APPLE__)
    pthread_setname_np(name.substr(0, 63).c_str());
#else
    // Linux refuses a name over 15 bytes instead of cutting it, so "upload-controller" is passed
    // as "upload-controll".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    // The program's own name is skipped; min() keeps the range valid when argc is 0.
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

// A variable set to nothing gives an empty string, not nullopt. The value is copied because a
// later setenv may invalidate the pointer.
std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void set_environment_variable(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
        throw std::system_error(errno, std::generic_category(), name);
}

bool stdout_is_writable() {
    int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags == -1) return false;
    // The access mode is a field to compare, not a set of bits to test: O_RDONLY is 0. A closed
    // descriptor has already failed at fcntl.
    int mode = flags & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
}

#endif  // !_WIN32

}  // namespace tavrel::platform
