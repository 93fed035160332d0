#pragma once

// The service behind SyncEngine's interface: its threads, the profile, the
// current card and the hooks. Only the engine's own sources include this
// header; each card's offload is its own object (volume_copy.hpp).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/sync_engine.hpp"
#include "core/sync_engine/engine_hooks.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/station.hpp"
#include "core/sync_engine/station_link.hpp"

namespace tavrel {

class VolumeCopy;

// Starts a named engine thread. Its body ends when the engine's stop token
// (or the thread's own, requested when its handle is dropped) asks it to;
// the handle joins it. A body that throws ends with a log line.
std::jthread start_engine_thread(std::string name, std::function<void(std::stop_token)> body);

// ---------------------------------------------------------------------------

// The engine behind SyncEngine. An Impl either owns the engine (the one the
// SyncEngine holds, with the thread handles) or is a view over its shared
// state that an engine thread makes for itself.
class SyncEngine::Impl {
public:
    // Everything that engine threads share. One-shot threads keep it alive
    // through their own view, so a window that drops its engine while an
    // Activate & Scan still runs leaves that thread nothing dangling.
    struct State;

    Impl(SyncCallbacks callbacks, SyncEngineOptions options);
    // A view over shared state, for the engine's own threads.
    explicit Impl(std::shared_ptr<State> state);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Configuration (GUI thread). An empty or null record clears it.
    void set_active_config(std::optional<RuntimeConfig> config);

    // The public operations of SyncEngine.
    void start();
    void stop();
    void request_stop();

    // One-shot operations.
    bool run_activation_async();
    ActivationResult activate_and_scan();
    bool run_manual_eject_async(const std::string& volume_name);
    EjectResult manual_eject_volume(const std::string& volume_name);

    // Status queries.
    bool is_activating() const;
    bool is_ejecting() const;
    bool is_transfer_active() const;
    CycleSummary last_cycle() const;
    TransferProgress transfer_progress() const;
    JobProgress job_progress() const;

    // The stop token of the running service, or of the next one.
    std::stop_token _stop_token() const;
    // Requests a stop on the service's token and on the one-shot threads'
    // own: whatever blocks on them (a connection, a child, a pause) ends.
    void _request_stop();
    // A fresh token for a new service run, unless the current one still
    // holds.
    void _rearm_stop() const;

    // --- Frame and shared state ---------------------------------------
    const EngineHooks& _hooks() const;
    std::optional<RuntimeConfig> _get_runtime_config() const;
    // "Sync skipped: {reason}" on the console and the same for the window.
    void _skip_cycle(const std::string& reason) const;
    bool _ensure_transfer_stack_available() const;

    // The station of a configuration, its lines said through the hooks.
    Station _station(const RuntimeConfig& config) const;
    ActivationResult _activate_and_scan(const std::stop_token& stop);
    EjectResult _manual_eject_volume(const std::string& volume_name, const std::stop_token& stop);
    void _activation_worker(const std::stop_token& stop);
    void _manual_eject_worker(const std::string& volume_name, const std::stop_token& stop);

    // --- The service's step for each card -----------------------------
    // Makes the card's object (volume_copy.hpp), lets it run as the current
    // card, and counts it in the cycle when it was copied.
    void _sync_volume_rsync(const std::string& volume_name, const std::filesystem::path& local_root,
                            const RuntimeConfig& config, const std::stop_token& stop);
    // The card being offloaded, or null.
    std::shared_ptr<const VolumeCopy> _current_card() const;

    // --- Alternate engine: rsync ----------------------------------------
    // The prerequisite check of the rsync engine: rsync and ssh on the
    // search path; on Windows the SSH library and rsync.
    bool _ensure_rsync_stack_available() const;
    bool _ensure_rsync_available() const;
    // Emits `missing_text` when no program `name` is on the search path.
    bool _program_on_search_path(std::string_view name, std::string_view missing_text) const;

    // --- Service loop ---------------------------------------------------
    void _worker_loop(const std::stop_token& stop);
    // The end of the service: helpers removed, the window told.
    void _finish_service() const;
    void _run_sync_cycle(const RuntimeConfig& config, const std::stop_token& stop);

    void _update_cycle_summary(const std::function<void(CycleSummary&)>& change) const;

    std::shared_ptr<State> _state;

    // Thread handles of the owning Impl; only the thread that owns the
    // engine touches them. Dropped with it, each is stopped and joined.
    std::jthread _worker_thread;
    std::jthread _activation_thread;
    std::jthread _eject_thread;
};

// ---------------------------------------------------------------------------
// Shared engine state.

struct SyncEngine::Impl::State {
    State(SyncCallbacks callbacks, SyncEngineOptions options);

    const SyncEngineOptions _options;
    const EngineHooks _hooks;
    // The service's stop; start() begins a new one after a stop.
    mutable std::mutex _stop_source_lock;
    std::stop_source _stop_source;
    // Which of the engine's threads still run their bodies.
    std::atomic<bool> _worker_running{false};
    std::atomic<bool> _activating{false};
    std::atomic<bool> _ejecting{false};

    mutable std::mutex _config_lock;
    std::optional<RuntimeConfig> _active_config;

    // The stores the engine's connections share.
    StationLink _link;

    // The card being offloaded: the manual eject must not pull it out from
    // under its copy, and the status queries read its figures.
    mutable std::mutex _card_lock;
    std::shared_ptr<VolumeCopy> _card;

    mutable std::mutex _cycle_lock;
    CycleSummary _last_cycle;
};

}  // namespace tavrel
