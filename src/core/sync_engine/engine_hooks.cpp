/*
 * Passes the engine's news to the callbacks supplied at construction and tells the engine the
 * time. Each callback is optional, and one that is not set is skipped. Callbacks run directly on
 * the calling thread, so a slow one delays the work that reported, and an exception from one
 * reaches that work. Both clocks can be replaced through the options: the wall clock stamps log
 * lines and wait times, the monotonic one serves for measuring intervals.
 */
#include "core/sync_engine/engine_hooks.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "core/app_logger.hpp"

namespace tavrel {

EngineHooks::EngineHooks(SyncCallbacks callbacks, const SyncEngineOptions& options)
    : _callbacks(std::move(callbacks)),
      _wall_clock(options.wall_clock),
      _monotonic_clock(options.monotonic_clock) {}

std::chrono::system_clock::time_point EngineHooks::_wall_now() const {
    return _wall_clock ? _wall_clock() : std::chrono::system_clock::now();
}

// In seconds. The steady clock's zero point is arbitrary, so only differences between two readings
// mean anything.
double EngineHooks::monotonic_now() const {
    if (_monotonic_clock) return _monotonic_clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void EngineHooks::emit_log(const std::string& message) const {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(_wall_now());
    // The time is local, as in "[14:05:09] Sync skipped: ...". The logger and the callback get the
    // same finished line.
    const std::string line = fmt::format("[{:%H:%M:%S}] {}", fmt::localtime(seconds), message);
    get_logger("sync_engine").info(line);
    if (_callbacks.on_log) _callbacks.on_log(line);
}

void EngineHooks::emit_connection_status(bool connected) const {
    if (_callbacks.on_connection_status) _callbacks.on_connection_status(connected);
}

double EngineHooks::emit_file_progress(double percent) const {
    const double clamped = std::clamp(percent, 0.0, 100.0);
    if (_callbacks.on_file_progress) _callbacks.on_file_progress(clamped);
    return clamped;
}

// Returns the clamped value even with no listener, because the caller stores it: 103.2 is reported
// and returned as 100.
double EngineHooks::emit_total_progress(double percent) const {
    const double clamped = std::clamp(percent, 0.0, 100.0);
    if (_callbacks.on_total_progress) _callbacks.on_total_progress(clamped);
    return clamped;
}

void EngineHooks::emit_volumes_listed(const std::vector<std::string>& volumes) const {
    if (_callbacks.on_volumes_listed) _callbacks.on_volumes_listed({volumes});
}

void EngineHooks::emit_card_started(const std::string& volume) const {
    if (_callbacks.on_card_started) _callbacks.on_card_started({volume});
}

void EngineHooks::emit_card_progress(const CardProgress& progress) const {
    if (_callbacks.on_card_progress) _callbacks.on_card_progress(progress);
}

void EngineHooks::emit_card_finished(const CardRecord& card) const {
    if (_callbacks.on_card_finished) _callbacks.on_card_finished(card);
}

void EngineHooks::emit_service_state(ServicePhase phase, int wait_minutes) const {
    if (!_callbacks.on_service_state) return;
    ServiceState state;
    state.phase = phase;
    state.wait_minutes = wait_minutes;
    // Only a waiting phase has an end time: with 5 minutes to wait at 14:00 it is 14:05. In other
    // phases `wait_until` keeps its default.
    if (phase == ServicePhase::Waiting) {
        state.wait_until = _wall_now() + std::chrono::minutes(wait_minutes);
    }
    _callbacks.on_service_state(state);
}

void EngineHooks::emit_service_problem(ServiceProblemKind kind, std::string detail) const {
    if (_callbacks.on_service_problem) _callbacks.on_service_problem({kind, std::move(detail)});
}

void EngineHooks::notify_volume_ejected(const std::string& volume_name, bool automatic) const {
    if (!_callbacks.on_eject_complete) return;
    EjectResult result;
    result.success = true;
    result.ejected = {volume_name};
    result.automatic = automatic;
    _callbacks.on_eject_complete(result);
}

void EngineHooks::notify_volume_eject_failed(const std::string& volume_name, bool automatic,
                                             const std::string& error) const {
    if (!_callbacks.on_eject_complete) return;
    EjectResult result;
    result.failed = {volume_name};
    result.automatic = automatic;
    // The result always carries a text: an empty error is replaced by a general sentence naming
    // the volume.
    result.error = error.empty() ? fmt::format("Failed to eject {}.", volume_name) : error;
    _callbacks.on_eject_complete(result);
}

}  // namespace tavrel
