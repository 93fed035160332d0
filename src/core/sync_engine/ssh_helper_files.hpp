#pragma once

// The files that hand the station's password to a system ssh child: an
// owner-only password file and, except on Windows, an askpass script that
// prints it. Each file belongs to the thread that made it, because another
// thread's child may be reading its own password file at the same moment.
//
// The files live in a private folder of the application's own, not in the
// temporary folder: a temporary folder mounted noexec would keep ssh from
// running the askpass script, and a right password would read as wrong.
// Their names carry the id of the process that made them, so that files a
// crashed run left behind (the password in them among others) are removed
// at the next start.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/platform.hpp"

namespace tavrel {

// The option words of every system ssh call: new host keys accepted and
// remembered, a password login only, the connect limit.
std::vector<std::string> system_ssh_option_words();

// <application folder>/ssh-helpers
std::filesystem::path default_ssh_helper_folder();

// The operator's line when the helper folder does not let programs run.
std::string helper_folder_noexec_message(const std::filesystem::path& folder);

class SshHelperFiles {
public:
    // `folder` names the helper folder; asked at the first helper made.
    explicit SshHelperFiles(
        std::function<std::filesystem::path()> folder = default_ssh_helper_folder);
    // Removes every file still registered.
    ~SshHelperFiles();
    SshHelperFiles(const SshHelperFiles&) = delete;
    SshHelperFiles& operator=(const SshHelperFiles&) = delete;

    // Registers a file as the calling thread's.
    void add(const std::filesystem::path& path);
    // Removes the calling thread's files.
    void remove_mine();
    // Removes every thread's files (the end of the service).
    void remove_all();
    std::vector<std::filesystem::path> files() const;

    // Removes the helper files in the folder whose process has ended;
    // answers how many. Done once by the first helpers made.
    std::size_t remove_abandoned();

    struct PasswordHelpers {
        std::optional<std::filesystem::path> askpass;  // none on Windows
        std::filesystem::path password_file;
    };
    // Replaces the calling thread's helpers by new ones for `password`, in
    // the helper folder (made owner-only). Each file is registered the moment
    // it exists, so a failure half-way leaves nothing behind once removed.
    // Throws RuntimeError when the folder does not let the askpass script
    // run.
    PasswordHelpers create_password_helpers(const std::string& password, platform::Platform target);

    // This process's environment with what an ssh child needs to log in with
    // `password` through new helpers, and the user name the session's own
    // ssh wrapper falls back to.
    std::map<std::string, std::string> ssh_environment(const std::string& password,
                                                       const std::string& username,
                                                       platform::Platform target);
    // ssh_environment for a child that logs in as the login's own user (a
    // command, a file transfer). Any failure to make the helpers is a
    // RuntimeError with the operator's sentence.
    std::map<std::string, std::string> login_environment(const std::string& password,
                                                         platform::Platform target);

private:
    std::filesystem::path _prepared_folder();

    std::function<std::filesystem::path()> _folder;
    std::once_flag _swept;
    mutable std::mutex _lock;
    std::vector<std::pair<std::filesystem::path, std::thread::id>> _files;
};

}  // namespace tavrel
