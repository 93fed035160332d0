// Service loop: start and stop of the background worker, the loop that runs
// one cycle per scan interval, and the cycle that lists the camera volumes
// and copies each one.

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/config/scan_interval.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/stop_wait.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using namespace engine_detail;

namespace {

// Without a profile there is no scan interval to wait for, so this shorter pause applies.
constexpr auto NO_PROFILE_RETRY = std::chrono::seconds(5);

// A folder that already exists is no error. A failure is thrown as RuntimeError, which leaves the
// cycle and is reported by the worker loop as a failed cycle.
void create_local_root(const fs::path& local_root) {
    std::error_code error;
    fs::create_directories(local_root, error);
    if (!error) return;
    const std::string shown = platform::path_to_utf8(local_root);
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        throw RuntimeError(fmt::format(
            "Cannot create local target folder '{}'. Choose an existing writable path in Local "
            "Sync Folder.",
            shown));
    }
    throw RuntimeError(
        fmt::format("Cannot create local target folder '{}': {}", shown, error.message()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop

void SyncEngine::Impl::start() {
    // The flag falls just before the worker thread ends, so a false flag with a thread still to
    // join is the normal state after a run.
    if (_state->_worker_running.load()) return;
    // The worker of the previous run has ended; its handle goes.
    if (_worker_thread.joinable()) _worker_thread.join();
    // Must come before the token is taken for the new worker; a token already stopped would end
    // its loop at the first check.
    _rearm_stop();
    // Announced before the worker runs, so that its first lines follow it.
    _hooks().emit_log(fmt::format("Sync worker started ({}).",
                                  transfer_engine_label(_state->_options.transfer_engine)));
    // Set before the thread exists: a worker that ended at once would otherwise clear the flag
    // first, and this line would then leave it true with nobody running.
    _state->_worker_running.store(true);
    // The worker captures a copy of _state and builds its own Impl from it, so it does not reach
    // through this. It obeys the engine's stop token and ignores the one the thread hands it.
    _worker_thread = start_engine_thread(
        "SyncEngineWorker", [state = _state, stop = _stop_token()](const std::stop_token&) {
            // Runs after _finish_service, and also when an exception leaves the loop. A start()
            // called from on_service_stopped on the worker therefore still finds the flag set and
            // does nothing.
            engine_detail::AtScopeEnd ended{[&state] { state->_worker_running.store(false); }};
            Impl(state)._worker_loop(stop);
        });
}

// Asks for the stop and returns without waiting. A running worker closes the service itself when
// its loop ends; without one, the closing happens here on the caller's thread.
void SyncEngine::Impl::request_stop() {
    // Asked before the stop: a worker that sees the stop and ends at once
    // says so itself, and must not be said for twice.
    const bool worker_running = _state->_worker_running.load();
    _hooks().emit_service_state(ServicePhase::Stopping);
    _request_stop();
    // Without a worker nobody else would say so.
    if (!worker_running) _finish_service();
}

// Blocks until the worker has ended, so it must be called from another thread: a thread cannot
// join itself.
void SyncEngine::Impl::stop() {
    request_stop();
    // Every wait of the worker ends on the stop within moments.
    if (_worker_thread.joinable()) _worker_thread.join();
}

// The common end of a run, reached from the worker loop or from request_stop. The helper files go
// first, so they are dealt with before anyone hears that the service has stopped; the callback
// comes last.
void SyncEngine::Impl::_finish_service() const {
    _state->_link.ssh_helpers().remove_all();
    _hooks().emit_connection_status(false);
    _hooks().emit_log("Sync worker stopped.");
    _hooks().emit_service_state(ServicePhase::Stopped);
    if (_hooks().callbacks().on_service_stopped) _hooks().callbacks().on_service_stopped();
}

// ---------------------------------------------------------------------------
// Status for callers without a window

CycleSummary SyncEngine::Impl::last_cycle() const {
    std::lock_guard lock(_state->_cycle_lock);
    return _state->_last_cycle;
}

// The change runs while the lock is held, so a reader of last_cycle sees all of it or none. Keep
// it short and free of calls that take the same lock.
void SyncEngine::Impl::_update_cycle_summary(
    const std::function<void(CycleSummary&)>& change) const {
    std::lock_guard lock(_state->_cycle_lock);
    change(_state->_last_cycle);
}

// ---------------------------------------------------------------------------
// Worker loop

void SyncEngine::Impl::_worker_loop(const std::stop_token& stop) {
    // The configuration is read afresh on each pass, so an edited profile or interval takes effect
    // with the next cycle, not during the current one.
    while (!stop.stop_requested()) {
        const std::optional<RuntimeConfig> config = _get_runtime_config();
        if (!config) {
            _skip_cycle("no active project profile.");
            if (wait_unless_stopped(stop, NO_PROFILE_RETRY)) break;
            continue;
        }
        const ScanInterval interval = scan_interval(*config);
        const int minutes = interval.minutes;
        // The wait uses the corrected minutes; the value given is only named in the log, again in
        // each cycle until the setting is changed.
        if (interval.clamped_from)
            _hooks().emit_log(scan_interval_clamped_line(*interval.clamped_from));
        // A failed cycle must not end the worker: the error is logged and reported, then the usual
        // interval is waited before the next try.
        try {
            _run_sync_cycle(*config, stop);
        } catch (const std::exception& e) {
            _hooks().emit_log(fmt::format("Unexpected sync cycle error: {}", e.what()));
            _hooks().emit_service_problem(ServiceProblemKind::CycleFailed, e.what());
            get_logger("sync_engine")
                .log_exception(LogLevel::Error, "Sync cycle failed", std::current_exception());
        }
        // Repeated here because an exception can leave the cycle after it announced the
        // connection, for example when the local folder cannot be created.
        _hooks().emit_connection_status(false);
        _hooks().emit_log(
            fmt::format("Waiting {} minute(s) before the next drive scan...", minutes));
        _hooks().emit_service_state(ServicePhase::Waiting, minutes);
        if (_hooks().callbacks().on_interval_wait_started) {
            _hooks().callbacks().on_interval_wait_started(minutes);
        }
        if (wait_unless_stopped(stop, std::chrono::minutes(minutes))) break;
    }
    _finish_service();
}

// ---------------------------------------------------------------------------
// One cycle

void SyncEngine::Impl::_run_sync_cycle(const RuntimeConfig& config, const std::stop_token& stop) {
    // Cleared before any check, so a cycle that is skipped early does not show the volumes of the
    // one before it.
    _update_cycle_summary([](CycleSummary& cycle) { cycle = {}; });
    if (_hooks().callbacks().on_interval_wait_cleared)
        _hooks().callbacks().on_interval_wait_cleared();
    _hooks().emit_service_state(ServicePhase::Connecting);
    if (!_ensure_transfer_stack_available()) return;

    const SshSettings ssh(config);
    const std::string folder = trimmed(config.local_target_folder);
    // The settings are checked from here on before anything contacts the station. Each failing
    // check names its reason and ends the cycle normally, so the loop goes on to its usual wait.
    if (ssh.host.empty() || ssh.username.empty() || ssh.password.empty()) {
        _skip_cycle("incomplete SSH configuration.");
        return;
    }
    if (const auto problem = ssh.problem()) {
        _skip_cycle(*problem);
        return;
    }
    if (folder.empty()) {
        _skip_cycle("local target folder is not set.");
        return;
    }
    // Only the first problem is shown; the next one appears in a later cycle, once this one is
    // solved.
    if (const auto problems = validate_local_target_folder(folder); !problems.empty()) {
        _skip_cycle(problems.front());
        return;
    }

    _hooks().emit_connection_status(true);
    _hooks().emit_log(fmt::format("Connecting to {} via SSH...", ssh.host));
    // Shared by the two catches below, which treat these errors as an unreachable station. An
    // exception of another type passes on to the worker loop and counts as a failed cycle instead.
    const auto listing_failed = [this](const std::exception& error) {
        _hooks().emit_log(fmt::format("SSH connection failed: {}", error.what()));
        _hooks().emit_service_problem(ServiceProblemKind::StationUnreachable, error.what());
        _hooks().emit_connection_status(false);
    };
    std::vector<std::string> volumes;
    try {
        volumes = _station(config).list_camera_volumes(stop);
    } catch (const RuntimeError& e) {
        return listing_failed(e);
    } catch (const std::system_error& e) {
        return listing_failed(e);
    }
    _hooks().emit_log(fmt::format("Connected to {}.", ssh.host));
    _hooks().emit_volumes_listed(volumes);
    _hooks().emit_service_state(ServicePhase::Scanning);
    // Set only once the listing succeeded, so a station without cameras can be told from one that
    // did not answer: both leave the volumes empty.
    _update_cycle_summary([](CycleSummary& cycle) { cycle.reached_station = true; });

    // The validation reads a leading "~" as the home folder; so does the copy,
    // rather than making a folder called "~".
    const fs::path local_root = platform::path_from_utf8(expand_user_folder(folder));
    // Done only after the station answered, so an unreachable station leaves no new folder behind.
    create_local_root(local_root);

    std::vector<std::string> to_copy;
    for (const auto& volume : volumes) {
        if (stop.stop_requested()) break;
        to_copy.push_back(volume);
    }
    // Recorded before copying starts: these are the volumes the cycle set out to copy, not those
    // it finished.
    _update_cycle_summary([&](CycleSummary& cycle) { cycle.volumes = to_copy; });
    if (to_copy.empty()) {
        _hooks().emit_log("No new camera drives detected.");
        _hooks().emit_connection_status(false);
        return;
    }
    // Volumes are copied one after another. The stop is checked between them and also handed down
    // to the copy; an exception from one volume leaves the rest for the next cycle.
    for (const auto& volume : to_copy) {
        if (stop.stop_requested()) break;
        _sync_volume_rsync(volume, local_root, config, stop);
    }
    _hooks().emit_connection_status(false);
}

}  // namespace tavrel
