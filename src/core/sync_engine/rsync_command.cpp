#include "core/sync_engine/rsync_command.hpp"
#include "core/platform/platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/config/app_state.hpp"
#include "core/platform/child_process.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/shell_quote.hpp"
#include "core/sync_engine/ssh_helper_files.hpp"
#include "core/text_utils.hpp"

namespace tavrel::rsync {

namespace fs = std::filesystem;
using platform::Platform;

namespace {

// A word for the double quotes of a POSIX shell script.
std::string double_quoted(std::string_view word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string user_at_host(std::string_view username, std::string_view host) {
    if (host.find(':') != std::string_view::npos) return fmt::format("{}@[{}]", username, host);
    return fmt::format("{}@{}", username, host);
}

}  // namespace

std::pair<std::string, std::vector<std::string>> search_path_with(
    std::string_view path_value, std::span<const std::string_view> candidates,
    const std::function<bool(const std::string&)>& is_directory) {
    std::vector<std::string> present;
    if (!path_value.empty()) {
        for (std::string_view rest = path_value;;) {
            const auto colon = rest.find(':');
            present.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    std::vector<std::string> taken;
    for (const auto candidate : candidates) {
        const std::string dir(candidate);
        if (std::find(present.begin(), present.end(), dir) != present.end()) continue;
        if (is_directory(dir)) taken.push_back(dir);
    }
    if (taken.empty()) return {std::string(path_value), {}};
    std::vector<std::string> all = taken;
    all.insert(all.end(), present.begin(), present.end());
    return {fmt::format("{}", fmt::join(all, ":")), taken};
}

std::vector<std::string> extend_macos_executable_path() {
    const char* current = std::getenv("PATH");
    auto [path_value, taken] =
        search_path_with(current ? current : "", MACOS_BREW_BIN_PATHS, [](const std::string& dir) {
            std::error_code ignored;
            return fs::is_directory(dir, ignored);
        });
    if (taken.empty()) return {};
    platform::set_environment_variable("PATH", path_value);
    get_logger("sync_engine")
        .debug(fmt::format("Extended PATH for rsync and ssh look-up with: {}",
                           fmt::join(taken, ", ")));
    return taken;
}

std::string msys_path_text(std::string_view absolute_path, Platform target,
                           const std::optional<fs::path>& rsync_program) {
    std::string text(absolute_path);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (target != Platform::Windows) return text;
    const bool has_drive =
        text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
    // A share (\\server\share\...) keeps its "//server/share/..." form, which
    // both MSYS and Cygwin read as a network path.
    if (!has_drive) return text;
    std::string rsync_text = rsync_program ? platform::path_to_utf8(*rsync_program) : std::string();
    std::replace(rsync_text.begin(), rsync_text.end(), '\\', '/');
    const bool msys = lower_unicode(rsync_text).find("msys") != std::string::npos;
    const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return fmt::format("{}{}{}", msys ? "/" : "/cygdrive/", drive, text.substr(2));
}

std::string to_msys_path(const fs::path& path, Platform target) {
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
    std::optional<fs::path> rsync_program;
    if (target == Platform::Windows) rsync_program = platform::find_program("rsync", target);
    return msys_path_text(platform::path_to_utf8(resolved), target, rsync_program);
}

std::string to_rsync_local_path(const fs::path& path, Platform target) {
    std::string text = to_msys_path(path, target);
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

std::string remote_source(std::string_view username, std::string_view host,
                          std::string_view volume_name) {
    // The local rsync hands this path to the station's login shell. rsync
    // 3.2.4 and later would escape it by itself, older ones (the one macOS
    // ships) do not know how; so the run asks every rsync for the old
    // argument style (RSYNC_OLD_ARGS) and the path is quoted here, once, for
    // the station's shell. A volume name can then never run a command there.
    return user_at_host(username, host) + ":" +
           quote_posix_shell(fmt::format("{}/{}/", REMOTE_VOLUMES_PATH, volume_name));
}

std::string remote_file(std::string_view username, std::string_view host,
                        std::string_view remote_path) {
    return user_at_host(username, host) + ":" + quote_posix_shell(remote_path);
}

RemoteShell::RemoteShell(Platform target, SshHelperFiles& helpers, fs::path system_known_hosts)
    : _target(target), _helpers(helpers), _system_known_hosts(std::move(system_known_hosts)) {}

std::optional<fs::path> RemoteShell::sshlib_rsh_wrapper() {
    if (_wrapper) {
        std::error_code ignored;
        if (fs::exists(*_wrapper, ignored)) return _wrapper;
    }
    // The application directory first, then where an installation puts it.
    const auto helper =
        find_helper_program(_target == Platform::Windows ? "sshlib_rsh.exe" : "sshlib_rsh");
    if (!helper) return std::nullopt;

    // sshlib_rsh is a program of its own, so the wrapper starts it directly
    // rather than through an interpreter.
    const fs::path wrapper = platform::create_private_temp_file(
        "tavrel_rsh_", ".sh",
        fmt::format("#!/bin/sh\nexec {} \"$@\"\n", double_quoted(to_msys_path(*helper, _target))),
        [this](const fs::path& path) { _helpers.add(path); });
    // A wrapper that cannot be made executable fails its own attempt, which
    // says more than an error here would.
    std::error_code ignored;
    fs::permissions(wrapper,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ignored);
    _wrapper = wrapper;
    return wrapper;
}

std::string RemoteShell::command(std::optional<int> port) {
    std::string command;
    if (_target == Platform::Windows) {
        if (const auto wrapper = sshlib_rsh_wrapper()) {
            // rsync splits this value at blanks but honours quotes: a temp
            // folder under "C:\Users\First Last" stays one word.
            command = quote_posix_shell(to_msys_path(*wrapper, _target));
        }
    }
    if (command.empty()) {
        command = std::string(RSYNC_SSH_COMMAND);
        if (!_system_known_hosts.empty()) {
            command += " -o " + quote_posix_shell("UserKnownHostsFile=" +
                                                  platform::path_to_utf8(_system_known_hosts));
        }
    }
    if (port) command += fmt::format(" -p {}", *port);
    return command;
}

}  // namespace tavrel::rsync
