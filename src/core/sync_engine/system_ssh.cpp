// System ssh client: remote commands through OpenSSH's `ssh` child, with the
// password handed over through owner-only helper files and an askpass script.

#include <fmt/format.h>

#include <system_error>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/platform.hpp"
#include "core/ssh/remote_address.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/ssh_helper_files.hpp"
#include "core/sync_engine/station_commands.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using namespace engine_detail;

namespace {

// Limit in seconds for the child as a whole: the connection time-out plus 15 for the rest of the
// command.
constexpr double SYSTEM_SSH_LIMIT_SEC = SSH_CONNECT_TIMEOUT_SEC + 15;

// Reduces CRLF and lone CR to LF before decoding, so the texts built from either stream see one
// kind of line end: "x\r\ny" becomes "x\ny".
std::string normalise_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    return utf8::decode_lossy(out);
}

}  // namespace

std::vector<std::string> SyncEngine::Impl::_build_ssh_extra_args() const {
    return system_ssh_option_words();
}

// Returns the askpass script first and the password file second. The script is optional, so a
// caller must test it before use; the password file is there in either case.
std::pair<std::optional<fs::path>, fs::path> SyncEngine::Impl::_create_ssh_password_helpers(
    const std::string& password) const {
    auto helpers =
        _state->_ssh_helpers.create_password_helpers(password, _state->_options.platform);
    return {std::move(helpers.askpass), std::move(helpers.password_file)};
}

std::map<std::string, std::string> SyncEngine::Impl::_build_ssh_env(
    const std::string& password, const std::string& username) const {
    return _state->_ssh_helpers.ssh_environment(password, username, _state->_options.platform);
}

// Runs one command through a child ssh: check the login, build the arguments, write the helper
// files, run, then judge the result. A time-out, a failed start and a non-zero status all surface
// as RuntimeError.
std::string SyncEngine::Impl::_run_ssh_command_subprocess(const std::string& username,
                                                          const std::string& host,
                                                          const std::string& password,
                                                          const std::string& remote_command) const {
    struct HelperCleanup {
        const SyncEngine::Impl& engine;
        // Runs on each way out, exceptions included. It is set up before the files are made, so a
        // failure halfway through making them is covered too.
        ~HelperCleanup() { engine._cleanup_ssh_helpers(); }
    } cleanup{*this};

    // Checked before the fields go into the argument list and before the password is written to
    // disk.
    if (auto problem = login_field_problem("remote_ip", host)) throw RuntimeError(*problem);
    if (auto problem = login_field_problem("ssh_username", username)) throw RuntimeError(*problem);
    const auto address = ssh::parse_remote_address(host);
    std::vector<std::string> argv = {"ssh"};
    for (auto& word : _build_ssh_extra_args()) argv.push_back(std::move(word));
    if (const auto& known = _state->_options.system_ssh_known_hosts_path; !known.empty()) {
        argv.insert(argv.end(), {"-o", "UserKnownHostsFile=" + platform::path_to_utf8(known)});
    }
    if (address.port_given) argv.insert(argv.end(), {"-p", std::to_string(address.port)});
    // The options end here: nothing after them is read as one.
    argv.push_back("--");
    argv.push_back(fmt::format("{}@{}", username, address.host));
    // Passed as a single argument; the station's shell splits and expands it, so names inside must
    // already be quoted.
    argv.push_back(remote_command);

    std::map<std::string, std::string> env;
    try {
        // Comes after the checks above, so a login that is turned down there never has its
        // password written to a file.
        env = _build_ssh_env(password);
    } catch (const RuntimeError&) {
        // Already the operator's sentence (a helper folder that cannot run
        // programs, for one).
        throw;
    } catch (const std::exception& e) {
        // The actual cause goes to the log only; the operator gets a general sentence that names
        // what to check.
        get_logger("sync_engine")
            .warning(fmt::format("Failed to prepare SSH helper files: {}", e.what()));
        throw RuntimeError(
            "Could not create local SSH helper files. Check temp-directory permissions and "
            "security policy.");
    }

    platform::CapturedOutput result;
    try {
        // The engine's own stop token is passed along, so a stop reaches a command that is already
        // running.
        result = platform::run_captured(
            argv, env, std::chrono::duration<double>(SYSTEM_SSH_LIMIT_SEC), _stop_token());
    } catch (const std::system_error& e) {
        throw RuntimeError(fmt::format("SSH execution failed: {}", e.what()));
    }
    // Looked at first, because the status of a child that was cut off does not explain the
    // failure.
    if (result.timed_out) {
        throw RuntimeError(
            "SSH command timed out. Verify remote host reachability and credentials.");
    }
    // Cleaned up before the status check because it serves twice: as the result on success, and as
    // the detail of a failure whose error stream is empty.
    const std::string out = normalise_line_ends(result.out);
    if (result.exit_status != 0) {
        throw RuntimeError(station::remote_command_failure_text(
            username, host, out, normalise_line_ends(result.err), result.exit_status));
    }
    return out;
}

}  // namespace tavrel
