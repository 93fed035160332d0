#pragma once

// Small helpers shared by the tests: temporary folders, environment
// variables set for one scope, whole-file reads and writes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::test {

// A fresh folder under the system's temp folder, removed with its content.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "tavrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return _path / rel; }

private:
    std::filesystem::path _path;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the
// earlier value when the scope ends.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    std::optional<std::string> _previous;
};

void set_env(const std::string& name, const std::optional<std::string>& value);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The file split at "\n", without the line ends; no empty last element.
std::vector<std::string> read_lines(const std::filesystem::path& path);
// The names of the entries of a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// The text of the ValueError that `action` throws, or "<no error>".
std::string value_error_of(const std::function<void()>& action);

// Sets a file's modification (and access) time to `seconds` plus `nanos`
// since the epoch, as finely as the file system keeps it (100 ns on NTFS).
void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanos = 0);
// A file's modification time in whole seconds since the epoch, rounded down.
std::int64_t mtime_seconds(const std::filesystem::path& path);

// The id of a process of this user that has just ended.
unsigned long ended_process_id();

// POSIX permission bits of a file (0600 and so on).
unsigned permission_bits(const std::filesystem::path& path);

// Whether only the owner reaches `path`: on POSIX its permission bits are
// exactly `posix_bits` (0600, 0700); on Windows its access list inherits
// nothing and grants the current user alone.
bool is_owner_only(const std::filesystem::path& path, unsigned posix_bits);
// Why is_owner_only cannot be answered honestly here, or "" when it can.
std::string owner_only_unknowable();

// The names of this process's threads, as the system shows them (at most
// 15 characters).
std::vector<std::string> thread_names();

// Whether this Windows program runs under Wine rather than Windows: a test
// whose outcome Wine cannot make honest is skipped there with the reason.
// Always false on other systems.
bool running_under_wine();

// Exit status of a test program whose tests all passed but some of which
// were skipped because of the machine; ctest counts the program as skipped
// (SKIP_RETURN_CODE), not as passed.
inline constexpr int SKIPPED_EXIT_CODE = 77;
// RUN_ALL_TESTS's status, turned into SKIPPED_EXIT_CODE when nothing failed
// and at least one test was skipped.
int exit_status_counting_skips(int run_all_tests_status);

}  // namespace tavrel::test
