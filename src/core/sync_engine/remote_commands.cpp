// Remote commands: the command runner with its failure classification, the
// volume listing, the safe eject, Activate & Scan and the manual eject.

#include <fmt/format.h>
#include <algorithm>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/engine_internal.hpp"

namespace tavrel {

using namespace engine_detail;

namespace {

constexpr std::string_view VOLUME_LISTING_COMMAND = "ls -1 /Volumes 2>/dev/null";

template <std::size_t N>
bool contains_marker(std::string_view detail, const std::array<std::string_view, N>& markers) {
    if (detail.empty()) return false;
    const std::string lowered = lower_unicode(detail);
    return std::any_of(markers.begin(), markers.end(), [&](std::string_view marker) {
        return lowered.find(marker) != std::string::npos;
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Runner and classification

bool SyncEngine::Impl::_is_ssh_auth_error(std::string_view detail) {
    return contains_marker(detail, SSH_AUTH_ERROR_MARKERS);
}

bool SyncEngine::Impl::_is_tcc_or_volume_access_error(std::string_view detail) {
    if (_is_ssh_auth_error(detail)) return false;
    return contains_marker(detail, TCC_ACCESS_ERROR_MARKERS);
}

std::string SyncEngine::Impl::_ssh_auth_failed_message(const std::string& username,
                                                       const std::string& host) {
    return fmt::format(
        "SSH authentication failed for {}@{}. Check ssh_username and ssh_password in the "
        "project profile.",
        username, host);
}

std::string SyncEngine::Impl::_remote_command_failure_text(const std::string& username,
                                                           const std::string& host,
                                                           const std::string& stdout_text,
                                                           const std::string& stderr_text,
                                                           int exit_status) {
    const std::string detail = trimmed(stderr_text.empty() ? stdout_text : stderr_text);
    if (_is_ssh_auth_error(detail)) {
        return fmt::format("{} Detail: {}", _ssh_auth_failed_message(username, host), detail);
    }
    if (_is_tcc_or_volume_access_error(detail)) {
        return fmt::format(
            "Remote macOS security policy blocked the requested operation (TCC/volume access). "
            "Detail: {}",
            detail);
    }
    if (!detail.empty()) return detail;
    return fmt::format("ssh exited with code {}", exit_status);
}

std::string SyncEngine::Impl::_run_ssh_command(const RuntimeConfig& config,
                                               const std::string& remote_command) const {
    const SshSettings ssh(config);
    if (ssh.username.empty() || ssh.host.empty()) {
        throw RuntimeError("SSH configuration is incomplete (username or host missing).");
    }
    append_log(fmt::format("SSH exec {}@{}: {}", ssh.username, ssh.host, remote_command), "ssh",
               "DEBUG");

    if (!_sshlib_available()) {
        get_logger("sync_engine")
            .warning("The SSH library is not available; using the system ssh client instead.");
    }
    if (!_sshlib_available() || _state->_options.force_system_ssh) {
        return _run_ssh_command_subprocess(ssh.username, ssh.host, ssh.password, remote_command);
    }
    try {
        return _run_ssh_command_sshlib(ssh.username, ssh.host, ssh.password, remote_command);
    } catch (const RuntimeError& e) {
        // Whatever the caller makes of it, the operator sees the login problem.
        if (_is_ssh_auth_error(e.what())) _emit_log(e.what());
        throw;
    }
}

// ---------------------------------------------------------------------------
// Volume listing

std::vector<std::string> SyncEngine::Impl::_filter_camera_volumes(const std::string& listing) {
    std::vector<std::string> names;
    std::string_view rest = listing;
    while (!rest.empty()) {
        const auto end = rest.find_first_of("\r\n");
        names.push_back(trimmed(rest.substr(0, end)));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // Character-code order: std::string compares bytes as unsigned, which
    // for UTF-8 is code-point order.
    std::sort(names.begin(), names.end());
    std::erase_if(names, [](const std::string& name) {
        return name.empty() || name.front() == '.' ||
               std::find(IGNORED_VOLUME_NAMES.begin(), IGNORED_VOLUME_NAMES.end(), name) !=
                   IGNORED_VOLUME_NAMES.end();
    });
    return names;
}

std::vector<std::string> SyncEngine::Impl::_list_camera_volumes(const RuntimeConfig& config) const {
    std::string output;
    try {
        output = _run_ssh_command(config, std::string(VOLUME_LISTING_COMMAND));
    } catch (const RuntimeError&) {
        throw;
    } catch (const std::runtime_error& e) {
        const std::string message = fmt::format("Volume listing interrupted: {}", e.what());
        _emit_log(message);
        get_logger("sync_engine").warning(fmt::format("Volume list transport error: {}", e.what()));
        throw RuntimeError(message);
    }
    auto names = _filter_camera_volumes(output);
    if (!names.empty()) {
        _emit_log(fmt::format("Detected {} volume(s) under /Volumes: {}", names.size(),
                              fmt::join(names, ", ")));
    } else if (!trimmed(output).empty()) {
        _emit_log(
            "No eligible camera volumes found under /Volumes after filtering system volumes.");
    }
    return names;
}

// ---------------------------------------------------------------------------
// Safe eject

std::string SyncEngine::Impl::_eject_command(const std::string& volume_name) {
    return "diskutil eject " +
           quote_posix_shell(fmt::format("{}/{}", REMOTE_VOLUMES_PATH, volume_name));
}

bool SyncEngine::Impl::_eject_remote_volume(const RuntimeConfig& config,
                                            const std::string& volume_name) const {
    try {
        _run_ssh_command(config, _eject_command(volume_name));
    } catch (const std::runtime_error& e) {
        _emit_log(fmt::format("Safe eject failed for {}: {}", volume_name, e.what()));
        return false;
    }
    _emit_log(fmt::format("Safe eject completed for {}.", volume_name));
    return true;
}

void SyncEngine::Impl::_notify_volume_ejected(const std::string& volume_name,
                                              bool automatic) const {
    if (!_state->_callbacks.on_eject_complete) return;
    EjectResult result;
    result.success = true;
    result.ejected = {volume_name};
    result.automatic = automatic;
    _state->_callbacks.on_eject_complete(result);
}

void SyncEngine::Impl::_notify_volume_eject_failed(const std::string& volume_name, bool automatic,
                                                   const std::string& error) const {
    if (!_state->_callbacks.on_eject_complete) return;
    EjectResult result;
    result.failed = {volume_name};
    result.automatic = automatic;
    result.error = error.empty() ? fmt::format("Failed to eject {}.", volume_name) : error;
    _state->_callbacks.on_eject_complete(result);
}

// ---------------------------------------------------------------------------
// Activate & Scan

bool SyncEngine::Impl::run_activation_async() {
    if (is_activating()) return false;
    _activation_thread = std::make_unique<BackgroundThread>(
        "SyncEngineActivation", [state = _state] { Impl(state)._activation_worker(); });
    return true;
}

void SyncEngine::Impl::_activation_worker() {
    ActivationResult result;
    try {
        result = activate_and_scan();
    } catch (const std::exception& e) {
        get_logger("sync_engine").error(fmt::format("Activation scan failed: {}", e.what()));
        result = ActivationResult{false, {}, e.what()};
    }
    _cleanup_ssh_helpers();
    if (_state->_callbacks.on_activation_complete)
        _state->_callbacks.on_activation_complete(result);
}

ActivationResult SyncEngine::Impl::activate_and_scan() {
    const RuntimeConfig config = _get_runtime_config();
    if (config.empty()) return {false, {}, std::string(NO_ACTIVE_PROFILE_TEXT)};
    if (!_ensure_transfer_stack_available()) {
        return {false,
                {},
                "Transfer prerequisites are missing: the SSH library is required for SFTP "
                "transfer."};
    }
    const SshSettings ssh(config);
    if (!ssh.complete()) return {false, {}, std::string(INCOMPLETE_SSH_PROFILE_TEXT)};
    if (auto problem = ssh.problem()) return {false, {}, std::move(*problem)};

    AtScopeEnd finish{[this] {
        _emit_connection_status(false);
        _cleanup_ssh_helpers();
    }};
    _emit_connection_status(true);
    _emit_log(fmt::format("Activation: connecting to {} via SSH...", ssh.host));
    try {
        ActivationResult result{true, {}, {}};
        for (const auto& name : _list_camera_volumes(config)) {
            result.volumes.push_back(fmt::format("{}/{}", REMOTE_VOLUMES_PATH, name));
        }
        return result;
    } catch (const std::runtime_error& e) {
        return {false, {}, e.what()};
    }
}

// ---------------------------------------------------------------------------
// Manual eject

bool SyncEngine::Impl::run_manual_eject_async(const std::string& volume_name) {
    const std::string name = trimmed(volume_name);
    if (name.empty() || is_ejecting() || is_transfer_active()) return false;
    _eject_thread = std::make_unique<BackgroundThread>(
        "SyncEngineManualEject",
        [state = _state, name] { Impl(state)._manual_eject_worker(name); });
    return true;
}

void SyncEngine::Impl::_manual_eject_worker(const std::string& volume_name) {
    EjectResult result;
    try {
        result = manual_eject_volume(volume_name);
    } catch (const std::exception& e) {
        get_logger("sync_engine").error(fmt::format("Manual eject failed: {}", e.what()));
        result = EjectResult{};
        result.error = e.what();
    }
    _cleanup_ssh_helpers();
    if (_state->_callbacks.on_eject_complete) _state->_callbacks.on_eject_complete(result);
}

EjectResult SyncEngine::Impl::manual_eject_volume(const std::string& volume_name) {
    const auto failure = [](std::string error) {
        EjectResult result;
        result.error = std::move(error);
        return result;
    };
    const std::string name = trimmed(volume_name);
    if (name.empty()) return failure("No remote disk selected.");
    const RuntimeConfig config = _get_runtime_config();
    if (config.empty()) return failure(std::string(NO_ACTIVE_PROFILE_TEXT));
    const SshSettings ssh(config);
    if (!ssh.complete()) return failure(std::string(INCOMPLETE_SSH_PROFILE_TEXT));
    if (auto problem = ssh.problem()) return failure(std::move(*problem));
    if (is_transfer_active()) {
        return failure("A transfer is currently active. Stop it before ejecting disks.");
    }

    _emit_log(fmt::format("Manual eject: connecting to {} for volume {}...", ssh.host, name));
    std::vector<std::string> volumes;
    try {
        volumes = _list_camera_volumes(config);
    } catch (const std::runtime_error& e) {
        _emit_log(fmt::format("Manual eject failed for {}: {}", name, e.what()));
        return failure(e.what());
    }
    if (std::find(volumes.begin(), volumes.end(), name) == volumes.end()) {
        return failure(fmt::format(
            "Volume '{}' is not mounted on the remote Mac. Run Activate & Scan to refresh the "
            "disk list.",
            name));
    }
    if (!_eject_remote_volume(config, name)) {
        EjectResult result = failure(fmt::format("Failed to eject {}.", name));
        result.failed = {name};
        return result;
    }
    _emit_log(fmt::format("Manual eject completed for {}.", name));
    EjectResult result;
    result.success = true;
    result.ejected = {name};
    return result;
}

}  // namespace tavrel
