/*
 * Finds out what names a folder's file system takes by trying them on disk. probe_name creates a
 * dot-prefixed trial file and removes it again, and is_name_refusal separates errors that blame
 * the name from those, such as missing rights, that leave the answer Unknown. probe_folding
 * creates one file and looks it up under two other spellings, which shows whether upper and lower
 * case, or composed and decomposed accents, count as the same name.
 */
#include "core/platform/name_probe.hpp"
#include "core/platform/platform.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <string>

#include "core/platform/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tavrel::platform {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

// Names Win32 maps to a device in every folder, whatever the extension and
// the blanks before it; the probe's leading dot would hide that.
bool is_device_name(std::string_view name) {
    // Only the part before the first dot counts: "nul .txt" gives "nul ", then "nul" without the
    // blank, and matches as "NUL". A name without a dot is taken whole.
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
        stem == "CONOUT$")
        return true;
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0))
        return false;
    // "COM1.log" leaves "1" here and is a device, while "COM10" leaves "10" and is not. The
    // superscripts take two bytes each in UTF-8, so they are compared as strings.
    const std::string_view number = std::string_view(stem).substr(3);
    // Digits 0 to 9, and the superscript one, two and three.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

NameProbe probe_name(const fs::path& folder, std::string_view name) {
    // Win32 drops trailing dots and blanks, so such a name would be stored
    // as another one.
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return NameProbe::Refused;
    if (is_device_name(name)) return NameProbe::Refused;
    std::string trial = ".";
    trial.append(name);
    const fs::path path = folder / path_from_utf8(trial);
    // CREATE_NEW fails rather than open a file that is already there, so delete-on-close can only
    // remove the file made here.
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return NameProbe::Accepted;
    }
    const DWORD error = ::GetLastError();
    // A file already stored under the trial name proves that the file system can hold it.
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return NameProbe::Accepted;
    const std::error_code code(static_cast<int>(error), std::system_category());
    return is_name_refusal(code, path) ? NameProbe::Refused : NameProbe::Unknown;
}

bool is_name_refusal(const std::error_code& error, const fs::path&) {
    // Windows error numbers have meaning only in the system category; errors from elsewhere are
    // compared through the portable conditions.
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
    // O_EXCL makes the call fail on an existing entry, even a symbolic link, so the unlink below
    // removes only a file created here.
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
    // A missing folder gives this error as well, so the name is blamed only when its parent is
    // really there.
    return error == std::errc::no_such_file_or_directory && is_folder(path.parent_path());
}

#endif

namespace {

#ifdef _WIN32

bool create_new_file(const fs::path& path) {
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(handle);
    return true;
}

unsigned long process_number() { return ::GetCurrentProcessId(); }

#else

bool create_new_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

unsigned long process_number() { return static_cast<unsigned long>(::getpid()); }

#endif

bool exists_exactly(const fs::path& path) {
    std::error_code error;
    // The link itself is examined, not its target, so a dangling link counts as existing. A failed
    // lookup counts as absent.
    return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

NameFolding probe_folding(const fs::path& folder) {
    static std::atomic<unsigned> serial{0};
    std::error_code error;
    if (!fs::is_directory(folder, error)) return NameFolding{};
    const fs::path& where = folder;
    // The process number keeps concurrent processes apart and the serial keeps calls within one
    // process apart, as in ".tavrel-names-4211-1-".
    const std::string stem =
        ".tavrel-names-" + std::to_string(process_number()) + "-" + std::to_string(++serial) + "-";
    // Lower case and a precomposed "é" are created; the upper case and the
    // decomposed form are looked up.
    const fs::path made = where / path_from_utf8(stem + "a\xC3\xA9");
    // Each lookup differs from the created name in one respect only: here the "a" changes while
    // the accent stays composed, below only the accent is decomposed. The two answers therefore
    // stay independent.
    const fs::path upper = where / path_from_utf8(stem + "A\xC3\xA9");
    const fs::path decomposed = where / path_from_utf8(stem + "ae\xCC\x81");
    // Without a created file there is nothing to look up, so the default result is returned, as
    // for a missing folder.
    if (!create_new_file(made)) return NameFolding{};
    // Both lookups must run before the file is removed, or they would find nothing.
    const NameFolding folding{exists_exactly(upper), exists_exactly(decomposed)};
    std::error_code ignored;
    fs::remove(made, ignored);
    return folding;
}

}  // namespace tavrel::platform
