#include "core/platform/name_probe.hpp"

#include <cerrno>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tavrel::platform {

namespace fs = std::filesystem;

#ifdef _WIN32

NameProbe probe_name(const fs::path& folder, std::string_view name) {
    std::string trial = ".";
    trial.append(name);
    const fs::path path = folder / fs::u8path(trial);
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return NameProbe::Accepted;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return NameProbe::Accepted;
    const std::error_code code(static_cast<int>(error), std::system_category());
    return is_name_refusal(code, path) ? NameProbe::Refused : NameProbe::Unknown;
}

bool is_name_refusal(const std::error_code& error, const fs::path&) {
    if (error.category() != std::system_category()) {
        return error == std::errc::invalid_argument || error == std::errc::filename_too_long;
    }
    switch (error.value()) {
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_DIRECTORY:
            return true;
        default:
            return false;
    }
}

#else

namespace {

bool is_folder(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

}  // namespace

NameProbe probe_name(const fs::path& folder, std::string_view name) {
    std::string trial = ".";
    trial.append(name);
    const fs::path path = folder / trial;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return NameProbe::Accepted;
    }
    const int error = errno;
    if (error == EEXIST) return NameProbe::Accepted;
    return is_name_refusal(std::error_code(error, std::generic_category()), path)
               ? NameProbe::Refused
               : NameProbe::Unknown;
}

bool is_name_refusal(const std::error_code& error, const fs::path& path) {
    if (error == std::errc::invalid_argument || error == std::errc::filename_too_long) return true;
    if (error == std::errc::illegal_byte_sequence) return true;
    return error == std::errc::no_such_file_or_directory && is_folder(path.parent_path());
}

#endif

}  // namespace tavrel::platform
