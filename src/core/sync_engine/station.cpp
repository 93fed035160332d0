// The station's commands: the runner over the SSH library or the system ssh
// client (the password handed over through owner-only helper files), the
// volume listing, the scan of a volume and the safe eject.

#include "core/sync_engine/station.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/platform/child_process.hpp"
#include "core/scan/batched_scan.hpp"
#include "core/ssh/channel.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/ssh/remote_address.hpp"
#include "core/ssh/session.hpp"
#include "core/ssh/ssh_errors.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/ssh_helper_files.hpp"
#include "core/sync_engine/station_commands.hpp"

namespace tavrel {

using namespace engine_detail;

namespace {

// Seconds the whole ssh child may run, connection and remote command together. The subprocess
// runner alone uses it; the SSH library's path takes no_progress_limit instead, which bounds
// silence and not total time.
constexpr double SYSTEM_SSH_LIMIT_SEC = SSH_CONNECT_TIMEOUT_SEC + 15;

// Turns each CRLF and each lone CR into one LF, so "a\r\nb\rc" becomes "a\nb\nc". This works on
// raw bytes before the decoding: a CR byte never occurs inside a UTF-8 sequence, so no character
// is split.
std::string normalise_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else {
            out += '\n';
            // Steps over the LF of a CRLF pair; otherwise the pair would leave an extra empty
            // line. The bound is tested first, so a CR as the last byte is fine.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    return utf8::decode_lossy(out);
}

}  // namespace

Station::Station(SshSettings login, ssh::KnownHosts& known_hosts, SshHelperFiles& helpers,
                 StationOptions options, LineSink line)
    : _login(std::move(login)),
      _known_hosts(known_hosts),
      _helpers(helpers),
      _options(std::move(options)),
      _line(std::move(line)) {}

// The sink may be left empty, and calling an empty std::function throws std::bad_function_call, so
// commands speak through here and not through _line directly.
void Station::_say(const std::string& line) const {
    if (_line) _line(line);
}

// ---------------------------------------------------------------------------
// Runner

std::string Station::run_ssh_command(const std::string& remote_command,
                                     std::stop_token stop) const {
    // Checked ahead of the choice of runner, so both need a user name and a host. An empty
    // password is let through.
    if (_login.username.empty() || _login.host.empty()) {
        throw RuntimeError("SSH configuration is incomplete (username or host missing).");
    }
    // The remote command is written to the log in full, so callers should put no secret in it. Of
    // the login, only user name and host appear.
    diagnostic_line(fmt::format("SSH exec {}@{}: {}", _login.username, _login.host, remote_command),
                    "ssh", "DEBUG");
    if (_options.system_ssh) return _run_ssh_command_subprocess(remote_command, stop);
    try {
        // A refused login is recognised by the wording of the exception, not by its type: the text
        // built by ssh_auth_failed_message has to keep matching the markers is_ssh_auth_error
        // looks for.
        return _run_ssh_command_sshlib(remote_command, stop);
    } catch (const RuntimeError& e) {
        // Whatever the caller makes of it, the operator sees the login problem.
        if (station::is_ssh_auth_error(e.what())) _say(e.what());
        throw;
    }
}

// Runs the command over a session of its own and turns the library's errors into the operator's
// text. Exceptions that are neither ssh::Error nor a refused login pass through as they are, which
// is why callers such as list_camera_volumes also catch std::runtime_error.
std::string Station::_run_ssh_command_sshlib(const std::string& remote_command,
                                             const std::stop_token& stop) const {
    const auto address = ssh::parse_remote_address(_login.host);
    // Declared outside the try block because the session ends with that block, while the output
    // and the exit status are read after it.
    ssh::CommandResult result;
    try {
        ssh::Session session(_known_hosts, stop);
        ssh::ConnectOptions options{address.host, address.port, _login.username, _login.password};
        options.no_progress_limit = _options.no_progress_limit;
        session.connect(options);
        result = ssh::run_command(session, remote_command);
    } catch (const ssh::AuthenticationError&) {
        // Caught ahead of ssh::Error so that a refused login gets the text about the profile's
        // credentials and not the general connection text.
        throw RuntimeError(station::ssh_auth_failed_message(_login.username, _login.host));
    } catch (const ssh::Error& e) {
        throw RuntimeError(fmt::format("SSH connection failed for {}@{}: {}", _login.username,
                                       _login.host, e.what()));
    }
    // Decoded before the status is looked at, because a failed command with an empty error stream
    // is explained by its output. Line ends stay as the station sent them here, so a reader of the
    // output must cope with CRLF itself, as filter_camera_volumes does.
    std::string out = utf8::decode_lossy(result.out);
    if (result.exit_status != 0) {
        throw RuntimeError(station::remote_command_failure_text(
            _login.username, _login.host, out, utf8::decode_lossy(result.err), result.exit_status));
    }
    return out;
}

// Builds the ssh command line word by word, runs it as a child with captured output and maps a
// failed start, a time-out and a non-zero status to RuntimeError. The cleanup is set up first, so
// it also runs when a later step throws.
std::string Station::_run_ssh_command_subprocess(const std::string& remote_command,
                                                 const std::stop_token& stop) const {
    // Only this thread's files: another thread's ssh child may be reading its
    // password file right now.
    AtScopeEnd cleanup{[this] { _helpers.remove_mine(); }};

    const std::string& host = _login.host;
    const std::string& username = _login.username;
    // Both fields become part of the child's arguments, so they are checked before any helper file
    // is written or any child started.
    if (auto problem = login_field_problem("remote_ip", host)) throw RuntimeError(*problem);
    if (auto problem = login_field_problem("ssh_username", username)) throw RuntimeError(*problem);
    const auto address = ssh::parse_remote_address(host);
    std::vector<std::string> argv = {"ssh"};
    for (auto& word : system_ssh_option_words()) argv.push_back(std::move(word));
    if (const auto& known = _options.system_known_hosts; !known.empty()) {
        argv.insert(argv.end(), {"-o", "UserKnownHostsFile=" + platform::path_to_utf8(known)});
    }
    // Without a port in the address no -p is passed, and ssh picks the port from its own
    // configuration or its default.
    if (address.port_given) argv.insert(argv.end(), {"-p", std::to_string(address.port)});
    // The options end here: nothing after them is read as one.
    argv.push_back("--");
    argv.push_back(fmt::format("{}@{}", username, address.host));
    // One argument, whatever blanks it holds. ssh hands the text to the station's shell, which
    // parses it again, so quoting is up to whoever built the command.
    argv.push_back(remote_command);

    // The password reaches the child through this environment and the helper files behind it;
    // argv, which a process listing can show, does not carry it.
    const auto env = _helpers.login_environment(_login.password, _options.platform);

    platform::CapturedOutput result;
    try {
        result = platform::run_captured(argv, env,
                                        std::chrono::duration<double>(SYSTEM_SSH_LIMIT_SEC), stop);
    } catch (const std::system_error& e) {
        throw RuntimeError(fmt::format("SSH execution failed: {}", e.what()));
    }
    // Tested ahead of the exit status, so a child that ran out of time is reported as a time-out
    // whatever status it left.
    if (result.timed_out) {
        throw RuntimeError(
            "SSH command timed out. Verify remote host reachability and credentials.");
    }
    const std::string out = normalise_line_ends(result.out);
    // ssh passes on the remote command's status and uses 255 for its own errors, so a refused
    // login and a failed command both arrive here; remote_command_failure_text tells them apart by
    // their text.
    if (result.exit_status != 0) {
        throw RuntimeError(station::remote_command_failure_text(
            username, host, out, normalise_line_ends(result.err), result.exit_status));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Volume listing, scan and eject

std::vector<std::string> Station::list_camera_volumes(std::stop_token stop) const {
    std::string output;
    try {
        // The listing command discards ls's own error text. If ls fails with status 1 and nothing
        // else is printed, the operator's text is "ssh exited with code 1".
        output = run_ssh_command(std::string(station::VOLUME_LISTING_COMMAND), std::move(stop));
    } catch (const RuntimeError&) {
        // Already worded for the operator, so it goes on unchanged. Other runtime errors, such as
        // std::system_error, get the "interrupted" text below, while the log keeps the bare cause.
        throw;
    } catch (const std::runtime_error& e) {
        const std::string message = fmt::format("Volume listing interrupted: {}", e.what());
        _say(message);
        get_logger("sync_engine").warning(fmt::format("Volume list transport error: {}", e.what()));
        throw RuntimeError(message);
    }
    auto names = station::filter_camera_volumes(output);
    // Three outcomes: names found are listed; a listing that held only filtered entries is
    // explained; a blank listing says nothing. The last two both return an empty vector.
    if (!names.empty()) {
        _say(fmt::format("Detected {} volume(s) under /Volumes: {}", names.size(),
                         fmt::join(names, ", ")));
    } else if (!trimmed(output).empty()) {
        _say("No eligible camera volumes found under /Volumes after filtering system volumes.");
    }
    return names;
}

std::vector<RemoteFileRecord> Station::scan_remote_file_tree(const std::string& volume_name,
                                                             std::stop_token stop) const {
    const std::string output = run_ssh_command(scan_command(volume_name), std::move(stop));
    // Looked for in the raw output before parsing. The fallback costs time, not the result: the
    // same output is parsed either way. Errors of the command itself are left to the caller,
    // unlike in the eject.
    if (scan::fell_back_to_per_file(output)) {
        _say(fmt::format(
            "The station cannot list {} in one pass; it was scanned file by file (slower).",
            volume_name));
    }
    return parse_scan_output(output, volume_name);
}

bool Station::eject_remote_volume(const std::string& volume_name, std::stop_token stop) const {
    try {
        // The output is dropped: returning without an exception means status 0, and that alone
        // counts as ejected. A failed command, a refused login or a broken connection all end in
        // the catch and answer false.
        run_ssh_command(station::eject_command(volume_name), std::move(stop));
    } catch (const std::runtime_error& e) {
        _say(fmt::format("Safe eject failed for {}: {}", volume_name, e.what()));
        return false;
    }
    _say(fmt::format("Safe eject completed for {}.", volume_name));
    return true;
}

}  // namespace tavrel
