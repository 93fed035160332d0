// sshlib_rsh: a remote shell for rsync on Tavrel's own SSH layer, for
// workstations without an OpenSSH client (Windows). rsync starts it as it
// would start ssh:
//
//   sshlib_rsh [ssh options] [-l user] [-p port] host command...
//
// The rsync engine hands over everything else in the environment:
//   TAVREL_SSH_PASSWORD_FILE   file holding the password (required)
//   TAVREL_SSH_TIMEOUT         connect and login time-out in seconds (30)
//   TAVREL_SSH_DEFAULT_USER    user when rsync names none
//   TAVREL_RSYNC_REMOTE_HOST   the station's address, "host" or "host:port"
//   TAVREL_SSH_KNOWN_HOSTS     the engine's known-hosts store
//                              (default: <app dir>/known_hosts)
//   TAVREL_LOG_FILE            diagnostics log to append to
//
// It logs in with the password, checks the host key as the engine does (a
// new station is recorded, a changed key refused), runs the command, relays
// standard input, output and error, and exits with the command's status, or
// 255 when it cannot (as ssh does).

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/platform/environment.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/program_arguments.hpp"
#include "core/platform/termination_signals.hpp"
#include "core/ssh/channel.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/ssh/remote_shell.hpp"
#include "core/ssh/session.hpp"
#include "core/ssh/ssh_errors.hpp"
#include "core/text_utils.hpp"

namespace {

using namespace tavrel;

constexpr int EXIT_SHELL_FAILED = 255;
constexpr int DEFAULT_TIMEOUT_SEC = 30;

std::string env_text(const char* name) { return platform::environment_variable(name).value_or(""); }

// One line in the diagnostics log's own layout; a log that cannot be written
// never stops the copy.
void log_line(std::string_view level, std::string_view message) {
    const std::string path = env_text("TAVREL_LOG_FILE");
    if (path.empty()) return;
    const std::string line = fmt::format("{:%Y-%m-%d %H:%M:%S} [{}] [sshlib_rsh] {}",
                                         fmt::localtime(std::time(nullptr)), level, message);
    std::ofstream out(platform::path_from_utf8(path), std::ios::app | std::ios::binary);
    out << platform::as_text_lines(line);
}

int fail(const std::string& message) {
    std::cerr << "sshlib_rsh: " << message << std::endl;
    log_line("ERROR", message);
    return EXIT_SHELL_FAILED;
}

std::string read_password() {
    const std::string path = env_text("TAVREL_SSH_PASSWORD_FILE");
    if (path.empty()) throw ValueError("TAVREL_SSH_PASSWORD_FILE is not set.");
    std::ifstream in(platform::path_from_utf8(path), std::ios::binary);
    if (!in) throw ValueError(fmt::format("Cannot read the password file {}.", path));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::chrono::seconds connect_timeout() {
    const std::string text = strip_unicode(env_text("TAVREL_SSH_TIMEOUT"));
    if (text.empty()) return std::chrono::seconds(DEFAULT_TIMEOUT_SEC);
    try {
        const int seconds = std::stoi(text);
        if (seconds > 0) return std::chrono::seconds(seconds);
    } catch (const std::exception&) {
    }
    throw ValueError(fmt::format("Invalid TAVREL_SSH_TIMEOUT: {}", text));
}

std::filesystem::path known_hosts_file() {
    const std::string path = env_text("TAVREL_SSH_KNOWN_HOSTS");
    if (!path.empty()) return platform::path_from_utf8(path);
    return get_app_dir() / "known_hosts";
}

int run(const std::vector<std::string>& args) {
    ssh::RemoteShellTarget target;
    std::string command;
    ssh::ConnectOptions options;
    try {
        const auto parsed = ssh::parse_remote_shell_args(args);
        target = ssh::resolve_remote_shell_target(
            parsed, strip_unicode(env_text("TAVREL_RSYNC_REMOTE_HOST")),
            strip_unicode(env_text("TAVREL_SSH_DEFAULT_USER")));
        if (parsed.command.empty()) {
            throw ValueError("No remote command given; sshlib_rsh runs commands only.");
        }
        command = parsed.command;
        options.password = read_password();
        options.connect_timeout = connect_timeout();
        options.auth_timeout = options.connect_timeout;
    } catch (const ValueError& e) {
        return fail(e.what());
    }
    options.host = target.host;
    options.port = target.port;
    options.user = target.user;

    const std::string where = fmt::format("{}@{}:{}", target.user, target.host, target.port);
    log_line("INFO", fmt::format("Connecting to {} to run: {}", where, command));
    try {
        ssh::KnownHosts known_hosts(known_hosts_file());
        ssh::Session session(known_hosts);
        session.connect(options);
        ssh::Channel channel(session);
        channel.open();
        channel.exec(command);
        const int status = channel.relay(0, 1, 2);
        log_line("INFO", fmt::format("Remote command on {} ended with status {}", where, status));
        return status < 0 ? EXIT_SHELL_FAILED : status;
    } catch (const ssh::AuthenticationError& e) {
        return fail(fmt::format("Permission denied (password) for {}: {}", where, e.what()));
    } catch (const ssh::HostKeyError& e) {
        return fail(fmt::format("Host key verification failed for {}: {}", where, e.what()));
    } catch (const std::exception& e) {
        return fail(fmt::format("Connection to {} failed: {}", where, e.what()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // rsync may go away first; a write to it then fails instead of killing
    // this process without a word.
    tavrel::platform::ignore_broken_pipe_signal();
    // Standard error belongs to rsync, which shows it to the operator: the
    // SSH library's own chatter stays out of it. Our failures say enough.
    tavrel::set_logger_threshold(tavrel::SSH_LIBRARY_LOGGER, tavrel::LogLevel::Critical);
    return run(tavrel::platform::program_arguments(argc, argv));
}
