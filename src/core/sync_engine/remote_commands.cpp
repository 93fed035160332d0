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
    // The log callback holds its own copy of the state handle instead of this Impl, which on the
    // worker threads is a temporary built over the same state.
    return _state->_link.station(
        config, [state = _state](const std::string& line) { state->_hooks.emit_log(line); });
}

// ---------------------------------------------------------------------------
// Activate & Scan

bool SyncEngine::Impl::run_activation_async() {
    // The flag decides whether an activation is running, not the thread handle: a thread that has
    // ended stays joinable until it is joined.
    if (is_activating()) return false;
    // The previous activation has ended; its handle goes.
    if (_activation_thread.joinable()) _activation_thread.join();
    // Set before the thread starts. Set afterwards, it could overwrite the false that a quick
    // worker had already stored and block later activations.
    _state->_activating.store(true);
    _activation_thread =
        start_engine_thread("SyncEngineActivation", [state = _state](std::stop_token stop) {
            // Clears the flag on every way out of the thread, but only once the worker has
            // returned. It is therefore still set while on_activation_complete runs.
            engine_detail::AtScopeEnd ended{[&state] { state->_activating.store(false); }};
            Impl(state)._activation_worker(stop);
        });
    return true;
}

void SyncEngine::Impl::_activation_worker(const std::stop_token& stop) {
    ActivationResult result;
    try {
        // Runtime errors from the station come back as a failed result. The catch below takes the
        // other standard exceptions, so the completion callback still gets an answer.
        result = _activate_and_scan(stop);
    } catch (const std::exception& e) {
        get_logger("sync_engine").error(fmt::format("Activation scan failed: {}", e.what()));
        result = ActivationResult{false, {}, e.what()};
    }
    // Done before the callback, and also for the early refusals that return before
    // _activate_and_scan sets up its own clean-up.
    _state->_link.ssh_helpers().remove_mine();
    if (_hooks().callbacks().on_activation_complete)
        _hooks().callbacks().on_activation_complete(result);
}

// Called on the window's thread, nothing else can stop it: the station's
// no-progress limit bounds it.
ActivationResult SyncEngine::Impl::activate_and_scan() { return _activate_and_scan({}); }

ActivationResult SyncEngine::Impl::_activate_and_scan(const std::stop_token& stop) {
    const std::optional<RuntimeConfig> active = _get_runtime_config();
    if (!active) return {false, {}, std::string(NO_ACTIVE_PROFILE_TEXT)};
    const RuntimeConfig& config = *active;
    // The refusals up to the connection run on local settings alone and return before any
    // connection status is emitted, so listeners see no true or false for them.
    if (!_ensure_transfer_stack_available()) {
        return {false,
                {},
                "Transfer prerequisites are missing: the SSH library is required for SFTP "
                "transfer."};
    }
    const SshSettings ssh(config);
    if (!ssh.complete()) return {false, {}, std::string(INCOMPLETE_SSH_PROFILE_TEXT)};
    if (auto problem = ssh.problem()) return {false, {}, std::move(*problem)};

    // Set up before the status turns true, so each later exit, by return or by exception, is
    // followed by false and by removal of the helper files.
    AtScopeEnd finish{[this] {
        _hooks().emit_connection_status(false);
        _state->_link.ssh_helpers().remove_mine();
    }};
    _hooks().emit_connection_status(true);
    _hooks().emit_log(fmt::format("Activation: connecting to {} via SSH...", ssh.host));
    try {
        ActivationResult result{true, {}, {}};
        // Results are full paths: a volume named CARD is reported as /Volumes/CARD, while the
        // manual eject works with the bare name. A station that lists no volumes still gives a
        // success with an empty list.
        for (const auto& name : _station(config).list_camera_volumes(stop)) {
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
    // The trimmed copy is captured by value below, because the caller's string may be gone while
    // the thread runs. A name of blanks alone counts as empty.
    const std::string name = trimmed(volume_name);
    // False means no eject was started and no completion callback will follow.
    if (name.empty() || is_ejecting() || is_transfer_active()) return false;
    if (_eject_thread.joinable()) _eject_thread.join();
    _state->_ejecting.store(true);
    _eject_thread =
        start_engine_thread("SyncEngineManualEject", [state = _state, name](std::stop_token stop) {
            engine_detail::AtScopeEnd ended{[&state] { state->_ejecting.store(false); }};
            Impl(state)._manual_eject_worker(name, stop);
        });
    return true;
}

void SyncEngine::Impl::_manual_eject_worker(const std::string& volume_name,
                                            const std::stop_token& stop) {
    EjectResult result;
    try {
        result = _manual_eject_volume(volume_name, stop);
    } catch (const std::exception& e) {
        get_logger("sync_engine").error(fmt::format("Manual eject failed: {}", e.what()));
        // Starts from an empty result, so a failure carries only its error text and no ejected or
        // failed names.
        result = EjectResult{};
        result.error = e.what();
    }
    _state->_link.ssh_helpers().remove_mine();
    if (_hooks().callbacks().on_eject_complete) _hooks().callbacks().on_eject_complete(result);
}

EjectResult SyncEngine::Impl::manual_eject_volume(const std::string& volume_name) {
    return _manual_eject_volume(volume_name, {});
}

EjectResult SyncEngine::Impl::_manual_eject_volume(const std::string& volume_name,
                                                   const std::stop_token& stop) {
    const auto failure = [](std::string error) {
        EjectResult result;
        result.error = std::move(error);
        return result;
    };
    // Trimmed and checked again because manual_eject_volume comes here directly, without the
    // checks of run_manual_eject_async.
    const std::string name = trimmed(volume_name);
    if (name.empty()) return failure("No remote disk selected.");
    const std::optional<RuntimeConfig> active = _get_runtime_config();
    if (!active) return failure(std::string(NO_ACTIVE_PROFILE_TEXT));
    const RuntimeConfig& config = *active;
    const SshSettings ssh(config);
    if (!ssh.complete()) return failure(std::string(INCOMPLETE_SSH_PROFILE_TEXT));
    if (auto problem = ssh.problem()) return failure(std::move(*problem));
    // Asked again here: a transfer may have begun since the thread was started, and the direct
    // call has not asked at all.
    if (is_transfer_active()) {
        return failure("A transfer is currently active. Stop it before ejecting disks.");
    }

    _hooks().emit_log(
        fmt::format("Manual eject: connecting to {} for volume {}...", ssh.host, name));
    const Station station = _station(config);
    std::vector<std::string> volumes;
    try {
        volumes = station.list_camera_volumes(stop);
    } catch (const std::runtime_error& e) {
        _hooks().emit_log(fmt::format("Manual eject failed for {}: {}", name, e.what()));
        return failure(e.what());
    }
    // The station is asked to eject only a name it has just listed as a camera volume. The match
    // is exact, so "card" does not find "CARD".
    if (std::find(volumes.begin(), volumes.end(), name) == volumes.end()) {
        return failure(fmt::format(
            "Volume '{}' is not mounted on the remote Mac. Run Activate & Scan to refresh the "
            "disk list.",
            name));
    }
    if (!station.eject_remote_volume(name, stop)) {
        // Only a refused eject fills the failed list. The earlier failures leave it empty, since
        // no eject was tried.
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
