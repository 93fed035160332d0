#pragma once

// Platform differences live here. Logic that differs between Windows, macOS
// and Linux takes the platform as a parameter so that every branch can be
// tested on any machine; current_platform() is what the program passes.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrel::platform {

enum class Platform { Linux, MacOS, Windows };

constexpr Platform current_platform() {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOS;
#else
    return Platform::Linux;
#endif
}

constexpr bool is_posix(Platform p) { return p != Platform::Windows; }

// The platform's text line end: CR LF on Windows, LF elsewhere.
constexpr std::string_view line_end(Platform p = current_platform()) {
    return p == Platform::Windows ? "\r\n" : "\n";
}

// `text` followed by a line end, as a file opened in text mode would hold
// it: every "\n" inside becomes the platform's line end as well.
std::string as_text_lines(std::string_view text, Platform p = current_platform());

// Paths cross the public API as UTF-8 text; std::filesystem::path::string()
// would use the ANSI code page on Windows.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

// The current user's home folder: HOME on POSIX (the password database when
// unset), USERPROFILE on Windows. Throws RuntimeError when none is known.
std::filesystem::path home_dir();

// The home folder of the user called `name`, or nullopt when there is none.
std::optional<std::filesystem::path> user_home_dir(const std::string& name);

// The Desktop folder the Windows shell reports (SHGetFolderPathW), when it
// names an existing directory. Always nullopt on other systems.
std::optional<std::filesystem::path> windows_desktop_dir();

// The directory of the running executable, absolute with links resolved, or
// nullopt when the system cannot tell.
std::optional<std::filesystem::path> executable_dir();

// The per-user folder for application data (~/.local/share on Linux,
// ~/Library/Application Support on macOS, %LOCALAPPDATA% on Windows).
std::filesystem::path user_data_dir();

// The operating system's access check for write permission. On Windows it
// only looks at the read-only attribute, so a directory always passes.
bool is_writable(const std::filesystem::path& path);

// Writes `bytes` to a new file in the folder of `path` (owner-only from the
// first byte: mode 0600 on POSIX, an access list on Windows), flushes it to disk and renames it over `path`, so a
// reader meets the old file or the new one, never a part of either.
// Throws std::filesystem::filesystem_error.
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Creates a new, uniquely named file in the temporary folder (`prefix`, a
// random part, then `suffix`), readable and writable by its owner only from
// the first byte on POSIX, and writes `content` to it. `on_created` learns
// the path before anything is written, so a caller that cleans up after
// itself also removes a file whose writing failed. Throws std::system_error.
std::filesystem::path create_private_temp_file(
    std::string_view prefix, std::string_view suffix, std::string_view content,
    const std::function<void(const std::filesystem::path&)>& on_created);
// The same in `folder`, which must exist.
std::filesystem::path create_private_file(
    const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix,
    std::string_view content, const std::function<void(const std::filesystem::path&)>& on_created);

// Leaves a file or folder readable and writable (and a folder searchable)
// by its owner alone: POSIX mode 0600 or 0700; on Windows an explicit ACL
// that grants the current user alone access.
std::error_code make_owner_only(const std::filesystem::path& path);

// Opens a file for appending, creating it, with a descriptor that no child
// process inherits.
std::FILE* open_for_append(const std::filesystem::path& path);

// Whether the disk that holds `folder` lets programs stored on it run (false
// for a noexec mount). True when it cannot be told.
bool runs_programs(const std::filesystem::path& folder);

// This process's id, and whether a process with the id runs (as far as this
// user can tell: one of another user counts as running).
unsigned long current_process_id();
bool process_is_running(unsigned long id);

// What the file system says of `path`, links followed: whether it is a
// regular file, its size and its modification time in whole seconds since
// the epoch. Nothing when it does not exist or cannot be examined.
struct FileFacts {
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
};
std::optional<FileFacts> stat_followed(const std::filesystem::path& path);

// Where the mounted volume that holds `path` begins: its mount point on
// POSIX systems, its volume folder ("D:\\", or a folder a volume is mounted
// on) on Windows. The nearest part of the path that exists decides, links
// followed, so a folder not made yet belongs to the volume of its parent.
// Nothing when not even a root of the path can be examined.
std::optional<std::filesystem::path> volume_root(const std::filesystem::path& path);
// The same for a path that exists (links followed).
std::optional<std::filesystem::path> volume_root_of_existing(const std::filesystem::path& path);

// Sets both the access and the modification time of `path` to `seconds`
// since the epoch. Gives the system's error, if any.
std::error_code set_file_times(const std::filesystem::path& path, std::int64_t seconds);

// Names the calling thread for debuggers and system monitors, as far as the
// system allows (Linux keeps 15 bytes).
void set_current_thread_name(const std::string& name);

// Sets a variable of the process's own environment, seen by every child
// started afterwards. Throws std::system_error.
void set_environment_variable(const std::string& name, const std::string& value);

// False for a process started without a usable standard output (a windowed
// build, or a closed descriptor).
bool stdout_is_writable();

}  // namespace tavrel::platform
