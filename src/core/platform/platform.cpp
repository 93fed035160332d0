#include "core/platform/platform.hpp"

#include "core/errors.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tavrel::platform {

namespace fs = std::filesystem;

std::string path_to_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

#ifndef _WIN32

namespace {

std::optional<fs::path> password_entry_home(const passwd* entry) {
    if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') {
        return std::nullopt;
    }
    return fs::path(entry->pw_dir);
}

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

bool is_writable(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

bool stdout_is_writable() {
    int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags == -1) return false;
    int mode = flags & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
}

#endif  // !_WIN32

}  // namespace tavrel::platform
