#pragma once

// The engine's state and helpers behind SyncEngine's interface. Only the
// engine's own sources (and the tests of its internals) include this header.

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

#include "core/saas_client.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/file_planner.hpp"
#include "core/sync_engine/local_writer.hpp"
#include "core/sync_engine/rsync_command.hpp"
#include "core/sync_engine/rsync_run.hpp"
#include "core/sync_engine/scan_parser.hpp"
#include "core/sync_engine/session_reports.hpp"
#include "core/sync_engine/shell_quote.hpp"
#include "core/sync_engine/ssh_helper_files.hpp"
#include "core/sync_engine/station.hpp"
#include "core/sync_engine/transfer.hpp"
#include "core/sync_engine/volume_job.hpp"

namespace tavrel {

namespace ssh {
class KnownHosts;
class Session;
class Sftp;
struct ConnectOptions;
}  // namespace ssh

namespace platform {
class ChildProcess;
}  // namespace platform

// A settable flag that threads can wait on with a time limit.
class StopEvent {
public:
    void set();
    void clear();
    bool is_set() const;
    // True when the event is set, at once or within the timeout.
    bool wait_for(std::chrono::duration<double> timeout) const;

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    bool _flag = false;
};

// A named background thread. Its owner joins it when dropping the handle, so
// no engine thread outlives the engine; the owner first makes the body end
// (a stop request), which every wait of the engine honours within moments.
class BackgroundThread {
public:
    BackgroundThread(const std::string& name, std::function<void()> body);
    ~BackgroundThread();
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;

    bool is_alive() const;
    // True when the body has ended, at once or within the timeout.
    bool wait_for(std::chrono::duration<double> timeout);

private:
    struct Status;
    std::shared_ptr<Status> _status;
    std::thread _thread;
};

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
    bool _stop_requested(const std::stop_token& stop) const;
    // Sets the stop event and requests a stop on the token.
    void _request_stop() const;
    // A clear stop event and a fresh token, for a new service run.
    void _rearm_stop() const;

    // --- Frame and shared state ---------------------------------------
    std::optional<RuntimeConfig> _get_runtime_config() const;
    void _emit_log(const std::string& message) const;
    void _emit_connection_status(bool connected) const;
    void _emit_file_progress(double percent) const;
    void _emit_total_progress(double percent) const;
    // Typed events for the window (engine_events.hpp). Card progress is sent
    // a few times a second at most, unless `force`.
    void _emit_volumes_listed(const std::vector<std::string>& volumes) const;
    void _emit_card_started(const std::string& volume) const;
    void _emit_card_progress(bool force = false) const;
    void _emit_service_state(ServicePhase phase, int wait_minutes = 0) const;
    void _emit_service_problem(ServiceProblemKind kind, std::string detail) const;
    // "Sync skipped: {reason}" on the console and the same for the window.
    void _skip_cycle(const std::string& reason) const;
    bool _ensure_transfer_stack_available() const;
    bool _sshlib_available() const;
    double _monotonic_now() const;

    // Removes the helper files this thread made (ssh_helper_files.hpp).
    void _cleanup_ssh_helpers() const;

    void _terminate_active_rsync() const;
    void _set_active_transfer(std::shared_ptr<ssh::Session> client = nullptr,
                              std::shared_ptr<ssh::Session> transport = nullptr,
                              std::shared_ptr<ssh::Sftp> sftp = nullptr) const;
    void _terminate_active_transfer() const;

    std::optional<std::string> _get_active_session_id() const;
    void _set_active_session_id(std::optional<std::string> session_id) const;

    // --- Remote commands ----------------------------------------------
    // The engine's known-hosts store, shared by all its SSH connections.
    ssh::KnownHosts& _known_hosts() const;
    // The station of a configuration, its lines said through this engine.
    Station _station(const RuntimeConfig& config) const;
    void _notify_volume_ejected(const std::string& volume_name, bool automatic) const;
    void _notify_volume_eject_failed(const std::string& volume_name, bool automatic,
                                     const std::string& error = "") const;
    void _activation_worker();
    void _manual_eject_worker(const std::string& volume_name);

    // --- Planning -------------------------------------------------------
    // plan_file_sync with this engine's local path rules.
    FilePlan _plan_file_sync(const std::string& remote_path, const std::string& volume_name,
                             const std::filesystem::path& local_dest, std::int64_t size,
                             std::int64_t mtime) const;
    // The plan of one of the job's files under the job's local names.
    FilePlan _plan_file_sync(VolumeJob& job, const RemoteFileRecord& record) const;

    // --- Progress and reporting bookkeeping ---------------------------
    ReporterPtr _get_saas_reporter(const RuntimeConfig& config) const;
    void _invalidate_saas_progress_reports() const;
    void _reset_speed_sampling() const;
    double _compute_instant_speed_mbs(std::int64_t transferred) const;
    void _maybe_report_saas_progress(const ReporterPtr& reporter, const std::string& session_id,
                                     bool force = false, bool async_report = false,
                                     std::optional<std::int64_t> generation = std::nullopt) const;
    void _emit_saas_notify_event(const ReporterPtr& reporter, const std::string& session_id,
                                 const std::string& event, const std::string& drive_name) const;
    void _record_transfer_log(const ReporterPtr& reporter, const std::string& session_id,
                              const std::string& drive_name, const std::string& source_path,
                              const std::string& target_path, std::int64_t file_size,
                              TransferAction action) const;
    void _flush_transfer_logs(const ReporterPtr& reporter, const std::string& session_id,
                              bool force = false) const;
    void _clear_transfer_log_buffer() const;
    std::function<void(std::int64_t done)> _make_transfer_progress_reporter(
        std::int64_t expected_size, std::int64_t file_base, std::int64_t total_bytes,
        const ReporterPtr& reporter, const std::string& session_id, std::int64_t generation) const;
    void _trace_volume_bytes() const;

    // Checksums and the ASC MHL manifest (volume_manifest_step.cpp).
    const platform::FileReader& _file_reader() const;
    CopyChecks _copy_checks(const std::stop_token& stop) const;

    // --- The service's step for each card -----------------------------
    // Makes the card's object (volume_copy.hpp) and lets it run.
    void _sync_volume_rsync(const std::string& volume_name, const std::filesystem::path& local_root,
                            const RuntimeConfig& config);
    // What a transport of this engine is built from.
    TransportSettings _transport_settings(const RuntimeConfig& config) const;
    // The transports this engine's options choose, in the order they are
    // tried.
    std::vector<std::unique_ptr<Transport>> _make_transports(const RuntimeConfig& config) const;

    // --- Alternate engine: rsync ----------------------------------------
    // The prerequisite check of the rsync engine: rsync and ssh on the
    // search path; on Windows the SSH library and rsync.
    bool _ensure_rsync_stack_available() const;
    bool _ensure_rsync_available() const;
    // Emits `missing_text` when no program `name` is on the search path.
    bool _program_on_search_path(std::string_view name, std::string_view missing_text) const;

    // --- Service loop ---------------------------------------------------
    void _worker_loop();
    // The end of the service: helpers removed, the window told.
    void _finish_service() const;
    void _run_sync_cycle(const RuntimeConfig& config);

    void _update_cycle_summary(const std::function<void(CycleSummary&)>& change) const;
    // The volume's files as job_progress() reports them.
    void _update_job(const std::function<void(JobProgress&)>& change) const;

    std::shared_ptr<State> _state;

    // Thread handles of the owning Impl; only the thread that owns the
    // engine touches them.
    std::unique_ptr<BackgroundThread> _worker_thread;
    std::unique_ptr<BackgroundThread> _activation_thread;
    std::unique_ptr<BackgroundThread> _eject_thread;
};

// ---------------------------------------------------------------------------
// Shared engine state.

struct SyncEngine::Impl::State {
    State(SyncCallbacks callbacks, SyncEngineOptions options);

    const SyncCallbacks _callbacks;
    const SyncEngineOptions _options;
    StopEvent _stop_event;
    // Requested together with _stop_event; start() begins a new one.
    mutable std::mutex _stop_source_lock;
    std::stop_source _stop_source;

    mutable std::mutex _config_lock;
    std::optional<RuntimeConfig> _active_config;

    // The password helper files of system ssh children, by thread.
    SshHelperFiles _ssh_helpers;

    mutable std::mutex _rsync_lock;
    std::shared_ptr<platform::ChildProcess> _rsync_process;

    // A card's transfer runs, whichever transport carries it: the manual
    // eject must not pull a card out from under a copy.
    std::atomic<bool> _card_transfer_running{false};

    mutable std::mutex _active_transfer_lock;
    std::shared_ptr<ssh::Session> _active_ssh_client;
    std::shared_ptr<ssh::Session> _active_transport;
    std::shared_ptr<ssh::Sftp> _active_sftp;

    mutable std::mutex _session_id_lock;
    std::optional<std::string> _active_session_id;

    // Progress reports and per-file records for the reporting server.
    SessionReports _reports;
    std::atomic<double> _last_total_percent{0.0};
    std::atomic<double> _sync_start_monotonic{0.0};
    std::atomic<std::int64_t> _sync_bytes_transferred{0};
    std::atomic<std::int64_t> _volume_total_bytes{0};
    // The volume's bytes over time for its report's speed chart: monotonic
    // seconds and bytes done, a sample at most once a second.
    mutable std::mutex _job_lock;
    JobProgress _job;  // bytes come from the counters above
    // The speed and the time of the last CardProgress sent.
    mutable std::mutex _progress_event_lock;
    SpeedMeter _progress_speed;
    double _last_progress_event = -1.0;  // never
    mutable std::mutex _speed_trace_lock;
    std::vector<std::pair<double, std::int64_t>> _speed_trace;

    mutable std::mutex _cycle_lock;
    CycleSummary _last_cycle;

    // rsync's remote shell; it remembers the sshlib_rsh wrapper (worker only).
    rsync::RemoteShell _remote_shell;

    mutable std::mutex _known_hosts_lock;
    std::shared_ptr<ssh::KnownHosts> _known_hosts;
};

}  // namespace tavrel
