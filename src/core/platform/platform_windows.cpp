// Compiled on Windows only.
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/errors.hpp"
#include "core/platform/platform.hpp"

namespace tavrel::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    if (value == nullptr || *value == L'\0') return std::nullopt;
    return fs::path(value);
}

}  // namespace

fs::path home_dir() {
    if (auto profile = env_path(L"USERPROFILE")) return *profile;
    auto drive = env_path(L"HOMEDRIVE");
    auto rest = env_path(L"HOMEPATH");
    if (drive && rest) return fs::path(drive->native() + rest->native());
    throw RuntimeError("Could not determine the home folder.");
}

// Windows keeps every profile under one folder, so another user's home is a
// sibling of ours (the same guess the usual "~name" expansion makes).
std::optional<fs::path> user_home_dir(const std::string& name) {
    fs::path home = home_dir();
    if (name.empty()) return home;
    return home.parent_path() / path_from_utf8(name);
}

std::optional<fs::path> executable_dir() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) break;
        buffer.resize(buffer.size() * 2);
    }
    std::error_code ec;
    fs::path exe = fs::canonical(fs::path(buffer.data()), ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

bool is_writable(const fs::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    return (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

bool stdout_is_writable() {
    int fd = _fileno(stdout);
    if (fd < 0) return false;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

}  // namespace tavrel::platform
