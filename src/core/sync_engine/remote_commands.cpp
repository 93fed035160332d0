// The engine's use of the station: the station of its configuration,
// Activate & Scan and the manual eject.

#include <fmt/format.h>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/engine_internal.hpp"

namespace tavrel {

using namespace engine_detail;

// ---------------------------------------------------------------------------
// The station

Station SyncEngine::Impl::_station(const RuntimeConfig& config) const {
    return _state->_link.station(
        config, [state = _state](const std::string& line) { state->_hooks.emit_log(line); });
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
    _state->_link.ssh_helpers().remove_mine();
    if (_hooks().callbacks().on_activation_complete)
        _hooks().callbacks().on_activation_complete(result);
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
        _hooks().emit_connection_status(false);
        _state->_link.ssh_helpers().remove_mine();
    }};
    _hooks().emit_connection_status(true);
    _hooks().emit_log(fmt::format("Activation: connecting to {} via SSH...", ssh.host));
    try {
        ActivationResult result{true, {}, {}};
        for (const auto& name : _station(config).list_camera_volumes(_stop_token())) {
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
    _state->_link.ssh_helpers().remove_mine();
    if (_hooks().callbacks().on_eject_complete) _hooks().callbacks().on_eject_complete(result);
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

    _hooks().emit_log(
        fmt::format("Manual eject: connecting to {} for volume {}...", ssh.host, name));
    const Station station = _station(config);
    std::vector<std::string> volumes;
    try {
        volumes = station.list_camera_volumes(_stop_token());
    } catch (const std::runtime_error& e) {
        _hooks().emit_log(fmt::format("Manual eject failed for {}: {}", name, e.what()));
        return failure(e.what());
    }
    if (std::find(volumes.begin(), volumes.end(), name) == volumes.end()) {
        return failure(fmt::format(
            "Volume '{}' is not mounted on the remote Mac. Run Activate & Scan to refresh the "
            "disk list.",
            name));
    }
    if (!station.eject_remote_volume(name, _stop_token())) {
        EjectResult result = failure(fmt::format("Failed to eject {}.", name));
        result.failed = {name};
        return result;
    }
    _hooks().emit_log(fmt::format("Manual eject completed for {}.", name));
    EjectResult result;
    result.success = true;
    result.ejected = {name};
    return result;
}

}  // namespace tavrel
