/*
 * Puts the station password into an owner-only file and, for targets other than Windows, writes a
 * small script that prints it; the environment for ssh then names these files by path, so they
 * must exist until the login is done. Created files are registered with the thread that made them,
 * so a thread can remove its own without disturbing another's login, and the destructor removes
 * what is left. File names carry the process id, which lets the first use of the folder delete
 * leftovers of processes that no longer run.
 */
#include "core/sync_engine/ssh_helper_files.hpp"
#include "core/platform/platform.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/config/app_state.hpp"
#include "core/errors.hpp"
#include "core/platform/child_process.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/shell_quote.hpp"
#include "core/text_utils.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HELPER_FOLDER_NAME = "ssh-helpers";
// owner_of() recognises files by these prefixes, so a new kind of helper file must be added there
// too or its leftovers stay.
constexpr std::string_view PASSWORD_FILE_PREFIX = "pw-";
constexpr std::string_view ASKPASS_PREFIX = "askpass-";

// A file that is already gone or cannot be deleted is passed over, which lets the destructor use
// this without throwing.
void delete_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// "<prefix><process id>-": the start of every helper file this process makes.
std::string name_start(std::string_view prefix) {
    return fmt::format("{}{}-", prefix, platform::current_process_id());
}

// The process id in a helper file's name, when the name is one of ours.
std::optional<unsigned long> owner_of(const std::string& name) {
    // Example: "pw-4321-x" gives 4321, while "pw-4321" without a second dash and "pw--x" without
    // digits give nothing.
    for (const std::string_view prefix : {PASSWORD_FILE_PREFIX, ASKPASS_PREFIX}) {
        if (!name.starts_with(prefix)) continue;
        const auto dash = name.find('-', prefix.size());
        if (dash == std::string::npos || dash == prefix.size()) return std::nullopt;
        unsigned long id = 0;
        for (std::size_t i = prefix.size(); i < dash; ++i) {
            const char c = name[i];
            // The bound is tested before multiplying: at most 100000000 * 10 + 9 results, which
            // fits even a 32-bit unsigned long.
            if (c < '0' || c > '9' || id > 100000000ul) return std::nullopt;
            id = id * 10 + static_cast<unsigned long>(c - '0');
        }
        return id;
    }
    return std::nullopt;
}

}  // namespace

// Option and value are separate words, ready for an argument list without a shell. With
// accept-new, ssh stores the key of an unknown host but refuses a changed one; BatchMode=no keeps
// password prompts possible, which the askpass script answers.
std::vector<std::string> system_ssh_option_words() {
    return {"-o", "StrictHostKeyChecking=accept-new",
            "-o", "BatchMode=no",
            "-o", fmt::format("ConnectTimeout={}", SSH_CONNECT_TIMEOUT_SEC),
            "-o", "PreferredAuthentications=password",
            "-o", "PubkeyAuthentication=no"};
}

fs::path default_ssh_helper_folder() { return get_app_dir() / HELPER_FOLDER_NAME; }

std::string helper_folder_noexec_message(const fs::path& folder) {
    return fmt::format(
        "Cannot log in to the station: the password helper cannot run from {}, because its "
        "disk does not allow programs to run (noexec). Set TAVREL_APP_DIR to a folder on "
        "another disk.",
        platform::path_to_utf8(folder));
}

SshHelperFiles::SshHelperFiles(std::function<fs::path()> folder) : _folder(std::move(folder)) {}

SshHelperFiles::~SshHelperFiles() { remove_all(); }

std::size_t SshHelperFiles::remove_abandoned() {
    const fs::path folder = _folder();
    std::size_t removed = 0;
    std::error_code error;
    // The error-code forms do not throw on a folder that is missing or unreadable; the loop just
    // ends, with 0 removed if it never began.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto owner = owner_of(it->path().filename().string());
        // Names that do not parse belong to something else and stay, as do this process's own
        // files, which may be in use by another thread.
        if (!owner || *owner == platform::current_process_id()) continue;
        if (platform::process_is_running(*owner)) continue;
        std::error_code ignored;
        // Counts a file when this call deleted it, not when another process got there first.
        if (fs::remove(it->path(), ignored)) ++removed;
    }
    return removed;
}

fs::path SshHelperFiles::_prepared_folder() {
    const fs::path folder = _folder();
    fs::create_directories(folder);
    // Done before any helper is written, so the password never lands in a folder that could not be
    // restricted.
    if (const std::error_code error = platform::make_owner_only(folder)) {
        throw fs::filesystem_error("cannot make the helper folder private", folder, error);
    }
    // One sweep per object is enough, since it looks for files left by other processes.
    std::call_once(_swept, [this] { remove_abandoned(); });
    return folder;
}

void SshHelperFiles::add(const fs::path& path) {
    std::lock_guard lock(_lock);
    _files.emplace_back(path, std::this_thread::get_id());
}

// Has to run on the thread that created the files; from another thread it finds nothing of theirs.
// Paths are collected under the lock and deleted after it, so slow disk work does not hold up
// other threads.
void SshHelperFiles::remove_mine() {
    std::vector<fs::path> mine;
    {
        std::lock_guard lock(_lock);
        const auto self = std::this_thread::get_id();
        std::erase_if(_files, [&](const auto& entry) {
            if (entry.second != self) return false;
            mine.push_back(entry.first);
            return true;
        });
    }
    for (const auto& path : mine) delete_quietly(path);
}

void SshHelperFiles::remove_all() {
    std::vector<std::pair<fs::path, std::thread::id>> taken;
    {
        std::lock_guard lock(_lock);
        // Emptying the list first means a second call finds nothing to delete.
        taken.swap(_files);
    }
    for (const auto& entry : taken) delete_quietly(entry.first);
}

std::vector<fs::path> SshHelperFiles::files() const {
    std::vector<fs::path> paths;
    std::lock_guard lock(_lock);
    for (const auto& entry : _files) paths.push_back(entry.first);
    return paths;
}

SshHelperFiles::PasswordHelpers SshHelperFiles::create_password_helpers(const std::string& password,
                                                                        platform::Platform target) {
    // Keeps a thread's repeated logins from piling up password files. An environment this thread
    // built earlier then points to files that are gone.
    remove_mine();
    const fs::path folder = _prepared_folder();
    const bool askpass = target != platform::Platform::Windows;
    // Checked before the password is written, so a folder that cannot run the script gets no
    // password file either.
    if (askpass && !platform::runs_programs(folder)) {
        throw RuntimeError(helper_folder_noexec_message(folder));
    }
    const auto registered = [this](const fs::path& path) { add(path); };
    const fs::path password_file = platform::create_private_file(
        folder, name_start(PASSWORD_FILE_PREFIX), "", password, registered);
    if (const std::error_code error = platform::make_owner_only(password_file)) {
        throw fs::filesystem_error("cannot make the password file private", password_file, error);
    }
    // Windows gets the password file alone, and ssh_environment() then sets no askpass variables.
    if (!askpass) return {std::nullopt, password_file};

    // The script holds the path and not the password. Quoting keeps a path with spaces one word:
    // /tmp/a b/pw-1-x is written as cat '/tmp/a b/pw-1-x'.
    const fs::path script = platform::create_private_file(
        folder, name_start(ASKPASS_PREFIX), ".sh",
        fmt::format("#!/bin/sh\ncat {}\n",
                    quote_posix_shell(platform::path_to_utf8(password_file))),
        registered);
    // ssh runs the script as a program, so its owner needs the execute bit; replace also clears
    // any rights of group and others.
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
    return {script, password_file};
}

std::map<std::string, std::string> SshHelperFiles::ssh_environment(const std::string& password,
                                                                   const std::string& username,
                                                                   platform::Platform target) {
    const auto helpers = create_password_helpers(password, target);
    // Starts from a copy, so this process's own environment is not changed. The password stays out
    // of it; just the file's path goes in.
    auto env = platform::current_environment();
    env["TAVREL_SSH_PASSWORD_FILE"] = platform::path_to_utf8(helpers.password_file);
    env["TAVREL_SSH_TIMEOUT"] = std::to_string(SSH_CONNECT_TIMEOUT_SEC);
    if (const auto user = strip_unicode(username); !user.empty()) {
        env["TAVREL_SSH_DEFAULT_USER"] = user;
    }
    try {
        env["TAVREL_LOG_FILE"] = platform::path_to_utf8(get_log_file_path());
    } catch (const std::exception&) {
        // Removes an inherited value, so the child does not log to a path this process did not
        // choose.
        env.erase("TAVREL_LOG_FILE");
    }
    if (helpers.askpass) {
        env["SSH_ASKPASS"] = helpers.askpass->string();
        // Makes OpenSSH ask the script even when a terminal is present. Older releases ignore
        // SSH_ASKPASS unless DISPLAY is set, hence the placeholder when there is none.
        env["SSH_ASKPASS_REQUIRE"] = "force";
        if (env.find("DISPLAY") == env.end()) env["DISPLAY"] = ":0";
    }
    return env;
}

std::map<std::string, std::string> SshHelperFiles::login_environment(const std::string& password,
                                                                     platform::Platform target) {
    try {
        return ssh_environment(password, "", target);
    } catch (const RuntimeError&) {
        // Already the operator's sentence (a helper folder that cannot run
        // programs, for one).
        throw;
    } catch (const std::exception& e) {
        // The technical cause, such as a filesystem error with its path, goes to the log; the
        // operator gets the general sentence below.
        get_logger("sync_engine")
            .warning(fmt::format("Failed to prepare SSH helper files: {}", e.what()));
        throw RuntimeError(
            "Could not create local SSH helper files. Check temp-directory permissions and "
            "security policy.");
    }
}

}  // namespace tavrel
