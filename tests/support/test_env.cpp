/*
 * Gives tests temporary folders, scoped environment variables and helpers for files, times,
 * permissions and processes, with POSIX and Windows branches where the systems differ. TempDir and
 * ScopedEnv undo their work in their destructors; the rest are free functions that keep no state
 * between calls. On Windows, names pass between UTF-8 and the native form through the platform
 * path functions. Environment changes affect the whole process, so no other thread should be
 * reading the environment meanwhile.
 */
#include "support/test_env.hpp"

#include "core/errors.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/platform.hpp"
#include "support/run_program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tavrel::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100 && _path.empty(); ++attempt) {
        const auto candidate =
            fs::temp_directory_path() /
            platform::path_from_utf8(std::string(prefix) + "-" + std::to_string(random()));
        // A name already taken gives false and leads to another draw; other failures throw at once
        // instead of using up the attempts.
        if (fs::create_directory(candidate)) _path = candidate;
    }
    if (_path.empty()) throw std::runtime_error("no fresh temporary folder");
#else
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's, so the pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    _path = fs::path(pattern);
#endif
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make folders read-only on purpose; give the owner access back so
    // that removal cannot fail half-way.
    for (auto it = fs::recursive_directory_iterator(_path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder only on the next increment, so access given here comes in
        // time for the descent. Links are left out because fs::permissions follows them and would
        // change a folder outside this one.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    // The walk covers only what lies inside, so the top folder gets its access here; its entries
    // cannot be deleted without it.
    fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(_path, ec);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable.
    ::_wputenv_s(platform::path_from_utf8(name).c_str(),
                 value ? platform::path_from_utf8(*value).c_str() : L"");
#else
    // Here an empty string still leaves the variable set; only nullopt removes it.
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : _name(std::move(name)) {
#ifdef _WIN32
    if (const wchar_t* old = ::_wgetenv(platform::path_from_utf8(_name).c_str()))
        _previous = platform::path_to_utf8(old);
#else
    if (const char* old = std::getenv(_name.c_str())) _previous = old;
#endif
    // The old value is copied first, since setting the variable may invalidate the pointer getenv
    // returned. Nested scopes on one name must end in reverse order to restore it.
    set_env(_name, value);
}

ScopedEnv::~ScopedEnv() { set_env(_name, _previous); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + platform::path_to_utf8(path));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check covers both steps: a stream that failed to open is already in a failed state, and
    // write leaves it there.
    if (!out) throw std::runtime_error("cannot write " + platform::path_to_utf8(path));
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(platform::path_to_utf8(entry.path().filename()));
    // Directory iteration has no defined order; sorting by bytes gives tests a stable one, with
    // "B" before "a".
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    // The bytes come unconverted, so a "\r" before "\n" stays in the line. "a\n\nb\n" gives "a",
    // "" and "b".
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string value_error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "<no error>";
}

void set_mtime(const fs::path& path, std::int64_t seconds, long nanos) {
#ifdef _WIN32
    // FILETIME counts 100 ns from 1601; the C runtime's utime would drop
    // everything below the second.
    constexpr std::int64_t EPOCH_FROM_1601 = 11644473600LL;
    // For example, 0 seconds and 250 nanos give 116444736000000000 + 2 ticks; the remaining 50 ns
    // are dropped.
    const std::int64_t ticks = (seconds + EPOCH_FROM_1601) * 10000000LL + nanos / 100;
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // Backup semantics let CreateFileW open folders too, and the sharing flags admit files that
    // others hold open.
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool set = file != INVALID_HANDLE_VALUE && ::SetFileTime(file, nullptr, &time, &time);
    // Read before CloseHandle, which may overwrite the error.
    const DWORD error = ::GetLastError();
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    if (!set)
        throw std::system_error(static_cast<int>(error), std::system_category(), "SetFileTime");
#else
    const timespec times[2] = {{static_cast<time_t>(seconds), nanos},
                               {static_cast<time_t>(seconds), nanos}};
    // A symbolic link gets the time itself, not its target, whereas mtime_seconds follows links.
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::system_error(errno, std::generic_category(), "utimensat");
#endif
}

std::int64_t mtime_seconds(const fs::path& path) {
    const auto since_epoch =
        std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch();
    // floor rounds towards the past even before 1970: half a second before the epoch gives -1,
    // where a plain cast would give 0.
    return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

unsigned long ended_process_id() {
#ifdef _WIN32
    // This program again, running none of its tests.
    wchar_t self[MAX_PATH];
    if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "GetModuleFileNameW");
    // Quoted because the path may hold spaces, and kept in a mutable string because CreateProcessW
    // may write to its command line.
    std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_filter=-*";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &info))
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "CreateProcessW");
    const DWORD waited = ::WaitForSingleObject(info.hProcess, 60000);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, 60000);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return info.dwProcessId;
#else
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    if (child == 0) ::_exit(0);
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    // Until it is waited for, an ended child remains a zombie whose id still counts as existing.
    // Afterwards the system may reuse the number, so callers should use it soon.
    if (::waitpid(child, nullptr, 0) != child)
        throw std::system_error(errno, std::generic_category(), "waitpid");
    return static_cast<unsigned long>(child);
#endif
}

unsigned permission_bits(const fs::path& path) {
    // The mask keeps the set-id and sticky bits as well, so 04600 does not equal 0600.
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

bool is_owner_only(const fs::path& path, unsigned posix_bits) {
#ifdef _WIN32
    (void)posix_bits;
    // This will point into the descriptor's memory, so only the descriptor is freed, after the
    // last use of the list.
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // A null list grants everyone access, so it must count as a failure and be ruled out before
    // AceCount is read. The protected flag means nothing is inherited from the parent folder.
    bool alone = list != nullptr && list->AceCount == 1 &&
                 ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                 (control & SE_DACL_PROTECTED) != 0;
    void* entry = nullptr;
    alone = alone && ::GetAce(list, 0, &entry) &&
            static_cast<ACE_HEADER*>(entry)->AceType == ACCESS_ALLOWED_ACE_TYPE;
    if (alone) {
        HANDLE token = nullptr;
        std::vector<char> user(256);
        DWORD size = 0;
        // SidStart is the first part of the SID stored inside the entry itself, so its address
        // serves as the SID to compare with the current user's.
        alone = ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) &&
                ::GetTokenInformation(token, TokenUser, user.data(),
                                      static_cast<DWORD>(user.size()), &size) &&
                ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart,
                           reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
        if (token != nullptr) ::CloseHandle(token);
    }
    ::LocalFree(descriptor);
    return alone;
#else
    return permission_bits(path) == posix_bits;
#endif
}

std::string owner_only_unknowable() {
    if (!running_under_wine()) return "";
    return "Wine keeps no access lists: it drops the one a file is given and answers with one "
           "made from the file's POSIX mode";
}

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // A thread that ends during the walk can leave its file unreadable; it then adds an empty
        // name.
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    return names;
}

bool running_under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports its version; Windows' never does.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

int exit_status_counting_skips(int run_all_tests_status) {
    // A failure outranks skips: status 1 with two skipped tests stays 1, while status 0 with two
    // becomes 77. The skip count is meaningful only after RUN_ALL_TESTS has returned.
    if (run_all_tests_status != 0) return run_all_tests_status;
    const auto& run = *::testing::UnitTest::GetInstance();
    return run.skipped_test_count() > 0 ? SKIPPED_EXIT_CODE : 0;
}

std::map<std::string, std::string> environment_with(const EnvChanges& changes) {
    // The changes go into a copy, so this process keeps its own environment.
    auto env = platform::current_environment();
    for (const auto& [name, value] : changes) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    return env;
}

}  // namespace tavrel::test
