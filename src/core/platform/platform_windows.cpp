// Compiled on Windows only.
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/platform/environment.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/program_arguments.hpp"

namespace tavrel::platform {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as missing, so home_dir() moves on to its next source.
std::optional<fs::path> env_path(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    if (value == nullptr || *value == L'\0') return std::nullopt;
    return fs::path(value);
}

}  // namespace

fs::path home_dir() {
    if (auto profile = env_path(L"USERPROFILE")) return *profile;
    // Used only as a pair: "C:" and "\Users\ann" are joined as text into "C:\Users\ann".
    auto drive = env_path(L"HOMEDRIVE");
    auto rest = env_path(L"HOMEPATH");
    if (drive && rest) return fs::path(drive->native() + rest->native());
    throw RuntimeError("Could not determine the home folder.");
}

// Windows keeps every profile under one folder, so another user's home is a
// sibling of ours (the same guess the usual "~name" expansion makes).
std::optional<fs::path> user_home_dir(const std::string& name) {
    // From C:\Users\ann the name "bob" gives C:\Users\bob. The folder is not checked for
    // existence, so a result does not prove that there is such a user.
    fs::path home = home_dir();
    if (name.empty()) return home;
    return home.parent_path() / path_from_utf8(name);
}

std::optional<fs::path> executable_dir() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        // A path that does not fit is cut and the returned length equals the buffer size, so
        // equality means try again with a larger buffer: 260, 520, 1040 and so on.
        if (n < buffer.size()) break;
        buffer.resize(buffer.size() * 2);
    }
    std::error_code ec;
    fs::path exe = fs::canonical(fs::path(buffer.data()), ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

// A missing path counts as not writable. Folders pass early because their read-only attribute does
// not stop files from being made inside.
bool is_writable(const fs::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    return (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

namespace {

// A security descriptor whose access list grants the current user alone
// full access and inherits nothing from the folder above: a temporary or
// application folder's own list may let administrators and services read
// what is placed there.
class OwnerOnlyAccess {
public:
    // Goes from the process token to the user's SID, from there to a descriptor in text form, and
    // lets Windows parse that. A failure at any of these steps throws, so a finished object holds
    // a usable descriptor.
    OwnerOnlyAccess() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) fail();
        // The first query has no buffer and serves to learn the size; its failure is expected.
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        // The TOKEN_USER placed here points to a SID inside the same buffer, so the buffer has to
        // stay alive until the SID has been turned into text.
        std::vector<char> user(size);
        const bool known = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
        ::CloseHandle(token);
        if (!known) fail();
        wchar_t* sid = nullptr;
        if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
            fail();
        // P: protected, nothing inherited; FA: all file access; OICI: a
        // folder hands the same single entry to what is made inside it.
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        ::LocalFree(sid);
        // For a SID of S-1-5-21-1-2-3-1001 the text parsed here is
        // D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001). The call allocates the descriptor, and the
        // destructor frees it with LocalFree.
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                    &_descriptor, nullptr))
            fail();
        _attributes.lpSecurityDescriptor = _descriptor;
    }
    ~OwnerOnlyAccess() { ::LocalFree(_descriptor); }
    // A copy would free the same descriptor a second time.
    OwnerOnlyAccess(const OwnerOnlyAccess&) = delete;
    OwnerOnlyAccess& operator=(const OwnerOnlyAccess&) = delete;

    // Points into this object, which must therefore outlive the call that creates the file.
    SECURITY_ATTRIBUTES* attributes() { return &_attributes; }
    PSECURITY_DESCRIPTOR descriptor() const { return _descriptor; }

private:
    [[noreturn]] static void fail() {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "owner-only access list");
    }

    PSECURITY_DESCRIPTOR _descriptor = nullptr;
    // FALSE keeps handles opened with these attributes from being inherited by child processes.
    SECURITY_ATTRIBUTES _attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

}  // namespace

void replace_file_atomically(const fs::path& path, std::string_view bytes) {
    // Reads the thread's last error at the moment of the call, which is why the code below puts a
    // saved error back before using it.
    auto fail = [&](const char* what, const fs::path& where) {
        throw fs::filesystem_error(
            what, where, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    };
    // Owner-only from the first byte, as on POSIX: profiles hold the
    // station's password. The move keeps the access list.
    OwnerOnlyAccess owner_only;
    fs::path temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    // Only a name already taken leads to another attempt; any other error throws at once. The
    // attempt number makes each name differ even within one clock tick.
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = path;
        // Appended to the full target path, for example a.json.4120.86400000.0.tmp, so the file
        // lies in the same folder and the later move is a plain rename on one volume.
        temp += L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                std::to_wstring(GetTickCount64()) + L"." + std::to_wstring(attempt) + L".tmp";
        file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, owner_only.attributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            fail("cannot create a temporary file beside", path);
        }
    }
    if (file == INVALID_HANDLE_VALUE) fail("cannot create a temporary file beside", path);
    bool ok = true;
    while (ok && !bytes.empty()) {
        // WriteFile counts in 32 bits, so large contents go in pieces of at most 1 GiB: 2.5 GiB
        // takes pieces of 1, 1 and 0.5.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        ok = WriteFile(file, bytes.data(), chunk, &written, nullptr) != 0;
        bytes.remove_prefix(written);
    }
    // Flushed before the move, so that the final name does not come to stand for data still in the
    // cache. After a failed write the flush is skipped and the write's error stays in place.
    ok = ok && FlushFileBuffers(file) != 0;
    // Saved because closing and deleting may change the last error.
    DWORD error = GetLastError();
    // The file was opened without any sharing, so it can be neither deleted nor renamed until this
    // handle is closed.
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(temp.c_str());
        SetLastError(error);
        fail("cannot write", temp);
    }
    // Write-through makes the call return only after the move has been carried out on the disk.
    if (!MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = GetLastError();
        DeleteFileW(temp.c_str());
        SetLastError(error);
        fail("cannot replace", path);
    }
}

fs::path create_private_file(const fs::path& folder, std::string_view prefix,
                             std::string_view suffix, std::string_view content,
                             const std::function<void(const fs::path&)>& on_created) {
    OwnerOnlyAccess owner_only;
    std::random_device seed;
    std::mt19937_64 random(seed());
    // A name that is taken leads to a new random one, up to 100 times; the file_exists error after
    // the loop reports that all were taken.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The mask keeps 48 bits, printed as exactly 12 hex digits: 0x1a2b becomes 000000001a2b
        // between prefix and suffix.
        const fs::path path =
            folder / path_from_utf8(
                         fmt::format("{}{:012x}{}", prefix, random() & 0xffffffffffffULL, suffix));
        // CREATE_NEW never opens a file someone else placed there first; the
        // access list holds from the file's first byte.
        HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner_only.attributes(),
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_EXISTS) continue;
            throw std::system_error(static_cast<int>(error), std::system_category(),
                                    path_to_utf8(path));
        }
        // Closes the handle on return and also when on_created or a write throws. The file itself
        // stays in that case, and the caller knows its path from on_created.
        struct Closer {
            HANDLE handle;
            ~Closer() { ::CloseHandle(handle); }
        } closer{file};
        on_created(path);
        while (!content.empty()) {
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
            DWORD written = 0;
            if (!::WriteFile(file, content.data(), piece, &written, nullptr)) {
                throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                        path_to_utf8(path));
            }
            content.remove_prefix(written);
        }
        return path;
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), path_to_utf8(folder));
}

std::optional<FileFacts> stat_followed(const fs::path& path) {
    struct _stat64 info {};
    if (::_wstat64(path.c_str(), &info) != 0) return std::nullopt;
    // The file type is a field within st_mode, so it is masked out and compared as a whole.
    return FileFacts{(info.st_mode & _S_IFMT) == _S_IFREG, static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtime)};
}

std::optional<fs::path> volume_root_of_existing(const fs::path& path) {
    std::wstring root(MAX_PATH + 1, L'\0');
    if (!::GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
        return std::nullopt;
    }
    // Cuts the string at its terminator; the unused zeros would otherwise become part of the path.
    // D:\photos\2024 typically gives D:\.
    root.resize(std::wcslen(root.c_str()));
    return fs::path(root);
}

std::error_code make_owner_only(const fs::path& path) {
    try {
        // `list` will point into this object's descriptor, so the object has to live until the
        // list has been applied.
        const OwnerOnlyAccess owner_only;
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL list = nullptr;
        if (!::GetSecurityDescriptorDacl(owner_only.descriptor(), &present, &list, &defaulted)) {
            return {static_cast<int>(::GetLastError()), std::system_category()};
        }
        // The path is copied because the call takes a writable string.
        std::wstring name = path.wstring();
        // The call returns its error directly instead of through GetLastError. Success is 0, which
        // makes the error_code below count as no error. The PROTECTED flag cuts off entries
        // inherited from the folder above.
        const DWORD error =
            ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, list, nullptr);
        return {static_cast<int>(error), std::system_category()};
    } catch (const std::system_error& e) {
        // The constructor of OwnerOnlyAccess throws; callers of this function expect a code.
        return e.code();
    }
}

std::FILE* open_for_append(const fs::path& path) {
    // "N": the handle is not inherited by child processes.
    return _wfopen(path.c_str(), L"abN");
}

bool runs_programs(const fs::path&) { return true; }

unsigned long current_process_id() { return ::GetCurrentProcessId(); }

bool process_is_running(unsigned long id) {
    const HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    // Being denied access proves that the process exists, as EPERM does on POSIX.
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // Opening succeeds even for an ended process while someone still holds a handle to it, so the
    // exit code decides.
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

// Works on folders too: FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open one.
std::error_code set_file_times(const fs::path& path, std::int64_t seconds) {
    // The C runtime's utime opens the file for writing, which a file still
    // open elsewhere without write sharing (a staged download, a read-back)
    // refuses; the right to change attributes alone is never shared away.
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {static_cast<int>(::GetLastError()), std::system_category()};
    // FILETIME counts 100 ns steps from 1601.
    constexpr std::int64_t SECONDS_FROM_1601_TO_1970 = 11644473600LL;
    // The epoch itself, 0 seconds, becomes 116444736000000000 ticks. Times before 1970 are
    // negative seconds and still come out positive back to 1601.
    const auto ticks =
        static_cast<std::uint64_t>((seconds + SECONDS_FROM_1601_TO_1970) * 10000000LL);
    // FILETIME takes the low 32 bits first, then the high ones.
    const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // The null argument leaves the creation time as it is.
    const bool set = ::SetFileTime(file, nullptr, &time, &time) != 0;
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (!set) return {static_cast<int>(error), std::system_category()};
    return {};
}

void set_current_thread_name(const std::string& name) {
    // Thread descriptions exist from Windows 10 on; older systems go without.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up at run time, so the program still starts where the function is absent.
    // GetModuleHandleW adds no reference, so there is nothing to release.
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (set_description != nullptr)
        set_description(::GetCurrentThread(), path_from_utf8(name).c_str());
}

// Parses the wide command line instead of argv, which holds the arguments in the ANSI code page
// and may have lost characters. The loop starts at 1 to leave out the program's name.
std::vector<std::string> program_arguments(int, char**) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "CommandLineToArgvW");
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(path_to_utf8(fs::path(wide[i])));
    ::LocalFree(wide);
    return arguments;
}

std::optional<std::string> environment_variable(const std::string& name) {
    // The path helpers serve here purely as converters between UTF-8 and UTF-16; the name is no
    // file.
    const wchar_t* value = ::_wgetenv(path_from_utf8(name).c_str());
    if (value == nullptr) return std::nullopt;
    return path_to_utf8(fs::path(value));
}

// An empty value removes the variable here, while setenv on POSIX keeps it as an empty one.
void set_environment_variable(const std::string& name, const std::string& value) {
    const auto wide_name = path_from_utf8(name).native();
    const auto wide_value = path_from_utf8(value).native();
    if (const errno_t error = ::_wputenv_s(wide_name.c_str(), wide_value.c_str()); error != 0)
        throw std::system_error(error, std::generic_category(), name);
}

// A process without a console may have no descriptor behind stdout, which gives a negative number,
// or a descriptor with no usable handle; both count as not writable.
bool stdout_is_writable() {
    int fd = _fileno(stdout);
    if (fd < 0) return false;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

}  // namespace tavrel::platform
