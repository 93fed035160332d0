// Remote commands: the command runner with its failure classification, the
// volume listing, the safe eject, Activate & Scan and the manual eject.

#include <fmt/format.h>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/station_commands.hpp"

namespace tavrel {

using namespace engine_detail;

// ---------------------------------------------------------------------------
// Runner

// The classification keeps the engine's names; station_commands holds it.
bool SyncEngine::Impl::_is_ssh_auth_error(std::string_view detail) {
    return station::is_ssh_auth_error(detail);
}

bool SyncEngine::Impl::_is_tcc_or_volume_access_error(std::string_view detail) {
    return station::is_tcc_or_volume_access_error(detail);
}

std::string SyncEngine::Impl::_run_ssh_command(const RuntimeConfig& config,
                                               const std::string& remote_command) const {
    const SshSettings ssh(config);
    if (ssh.username.empty() || ssh.host.empty()) {
        throw RuntimeError("SSH configuration is incomplete (username or host missing).");
    }
    diagnostic_line(fmt::format("SSH exec {}@{}: {}", ssh.username, ssh.host, remote_command),
                    "ssh", "DEBUG");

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

std::vector<std::string> SyncEngine::Impl::_list_camera_volumes(const RuntimeConfig& config) const {
    std::string output;
    try {
        output = _run_ssh_command(config, std::string(station::VOLUME_LISTING_COMMAND));
    } catch (const RuntimeError&) {
        throw;
    } catch (const std::runtime_error& e) {
        const std::string message = fmt::format("Volume listing interrupted: {}", e.what());
        _emit_log(message);
        get_logger("sync_engine").warning(fmt::format("Volume list transport error: {}", e.what()));
        throw RuntimeError(message);
    }
    auto names = station::filter_camera_volumes(output);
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

bool SyncEngine::Impl::_eject_remote_volume(const RuntimeConfig& config,
                                            const std::string& volume_name) const {
    try {
        _run_ssh_command(config, station::eject_command(volume_name));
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
    const std::optional<RuntimeConfig> active = _get_runtime_config();
    if (!active) return {false, {}, std::string(NO_ACTIVE_PROFILE_TEXT)};
    const RuntimeConfig& config = *active;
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
    const std::optional<RuntimeConfig> active = _get_runtime_config();
    if (!active) return failure(std::string(NO_ACTIVE_PROFILE_TEXT));
    const RuntimeConfig& config = *active;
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
