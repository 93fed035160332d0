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
    std::string _run_ssh_command(const RuntimeConfig& config,
                                 const std::string& remote_command) const;
    std::string _run_ssh_command_sshlib(const std::string& username, const std::string& host,
                                        const std::string& password,
                                        const std::string& remote_command) const;
    static bool _is_ssh_auth_error(std::string_view detail);
    static bool _is_tcc_or_volume_access_error(std::string_view detail);
    std::vector<std::string> _list_camera_volumes(const RuntimeConfig& config) const;
    bool _eject_remote_volume(const RuntimeConfig& config, const std::string& volume_name) const;
    void _notify_volume_ejected(const std::string& volume_name, bool automatic) const;
    void _notify_volume_eject_failed(const std::string& volume_name, bool automatic,
                                     const std::string& error = "") const;
    void _activation_worker();
    void _manual_eject_worker(const std::string& volume_name);

    // --- File scan and planning ----------------------------------------
    std::vector<RemoteFileRecord> _scan_remote_file_tree(const RuntimeConfig& config,
                                                         const std::string& volume_name) const;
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
    void _finalize_volume_sync_success(VolumeJob& job, std::int64_t parsed_total_bytes) const;
    // The card's start (its clock, speed trace and the staged files a crash
    // left) and its end: record, offload report and on_card_finished.
    // `failure` names why it failed when the transfer could not say so.
    void _start_card(VolumeJob& job) const;
    void _end_card(VolumeJob& job, std::optional<std::string> failure) const;
    // A card that failed outside its transfer's attempts (its folder cannot
    // be made, an error no attempt caught): the line, the failure report and
    // the card's end.
    void _fail_card(VolumeJob& job, const std::string& reason);
    // Adds the card to its project's record of cards in the application
    // folder, whoever runs the engine (the window or tavrel-cli).
    void _save_card_record(const VolumeJob& job, const CardRecord& card) const;
    void _trace_volume_bytes() const;

    // Checksums and the ASC MHL manifest (volume_manifest_step.cpp).
    const platform::FileReader& _file_reader() const;
    CopyChecks _copy_checks(const std::stop_token& stop) const;
    // Hashes what the copy left in place, records what it wrote (`written`,
    // or with nullptr every scanned file hashed from disk) and writes the
    // card's next manifest generation. Throws RuntimeError: a mismatch, a
    // stop, or a manifest that cannot be written.
    void _seal_volume_manifest(VolumeJob& job, const std::vector<WrittenFile>* written,
                               const std::stop_token& stop);
    void _handle_transfer_interrupt(const std::string& volume_name, const ReporterPtr& reporter,
                                    const std::string& session_id) const;
    static bool _is_user_interrupt(const std::exception& error);

    // --- Volume set-up and transfer over SFTP ---------------------------
    // The transfer that this engine's options choose.
    std::unique_ptr<VolumeTransfer> _make_transfer();
    // The pause between two attempts of a volume (SyncEngineOptions).
    void _retry_pause() const;
    // Scans the volume, opens its reporting session and hands it to the
    // chosen transfer.
    void _sync_volume_rsync(const std::string& volume_name, const std::filesystem::path& local_root,
                            const RuntimeConfig& config);
    // The SFTP transfer of a set-up volume: up to three attempts, each on a
    // new connection made by `run_attempt` (the SSH library's by default).
    enum class AttemptEnd { Finished, Interrupted };
    using SftpAttempt = std::function<AttemptEnd(VolumeJob&, const std::stop_token&)>;
    TransferOutcome _sync_volume_sftp_transfer(VolumeJob& job, std::stop_token stop,
                                               SftpAttempt run_attempt = {});
    // Settings of the transfer connection that the SSH library lets us
    // choose. They are taken at key exchange, so they go in before connecting.
    static void _tune_sshlib_transport(ssh::ConnectOptions& transport);
    AttemptEnd _run_sftp_attempt(VolumeJob& job, const std::stop_token& stop);
    // The end both SFTP attempts share once every file is read: the files
    // take their names and are checked on disk, the manifest is sealed and
    // the volume reported copied.
    AttemptEnd _finish_sftp_attempt(VolumeJob& job, LocalWriter& writer,
                                    const std::stop_token& stop);
    // An attempt over the system's OpenSSH client (openssh_sftp_transfer.cpp).
    class OpenSshReceiver;
    AttemptEnd _run_openssh_sftp_attempt(VolumeJob& job, const std::stop_token& stop);
    // Steps of a file's copy shared by both SFTP transfers: its plan (a path
    // that cannot be planned fails the volume; a finished file waiting for
    // the same target is committed first), its transfer-log record and
    // outcome (the outcome's index), the line before its download, the
    // staged file's finish (true when the file changed size since the scan;
    // `remote_size_now` as in LocalWriter::finish), and the bookkeeping once
    // it is skipped or copied.
    FilePlan _plan_for_copy(VolumeJob& job, const RemoteFileRecord& record, LocalWriter& writer);
    std::size_t _record_planned_file(VolumeJob& job, const RemoteFileRecord& record,
                                     const FilePlan& plan);
    void _announce_copy(const VolumeJob& job, const FilePlan& plan);
    bool _finish_copied_file(VolumeJob& job, LocalWriter& writer, FileSink&& sink,
                             const FilePlan& plan, std::optional<std::int64_t> remote_size_now);
    void _note_file_skipped(VolumeJob& job, std::int64_t size);
    void _note_file_copied(VolumeJob& job, std::int64_t written);
    // False when a stop ended the download.
    bool _sftp_copy_file(VolumeJob& job, ssh::Sftp& sftp, const RemoteFileRecord& record,
                         LocalWriter& writer, const std::stop_token& stop);
    // Downloads one file into `sink` through the reader/writer pipeline.
    void _pipelined_sftp_download_file(VolumeJob& job, ssh::Sftp& sftp, FileSink& sink,
                                       const std::stop_token& stop);

    // --- Alternate engine: rsync ----------------------------------------
    // The prerequisite check of the rsync engine: rsync and ssh on the
    // search path; on Windows the SSH library and rsync.
    bool _ensure_rsync_stack_available() const;
    bool _ensure_rsync_available() const;
    // Emits `missing_text` when no program `name` is on the search path.
    bool _program_on_search_path(std::string_view name, std::string_view missing_text) const;
    std::vector<std::string> _extend_macos_executable_path() const;
    std::string _to_msys_path(const std::filesystem::path& path) const;
    std::string _to_rsync_local_path(const std::filesystem::path& path) const;
    std::optional<std::filesystem::path> _ensure_sshlib_rsh_wrapper() const;
    std::string _build_rsync_ssh_transport_command(std::optional<int> port = std::nullopt) const;
    // Copies the volume once _sync_volume_rsync has set it up.
    TransferOutcome _run_rsync_volume(VolumeJob& job, std::stop_token stop);
    struct RsyncAttemptEnd {
        std::optional<std::string> error;  // the operator's text of a failed attempt
        std::int64_t total_size = 0;       // what the runs reported
        bool interrupted = false;          // a stop came between two runs
    };
    // The runs of one attempt, each file planned first; an rsync that cannot
    // start raises its system error.
    RsyncAttemptEnd _run_rsync_attempt(VolumeJob& job,
                                       const std::map<std::string, std::string>& env,
                                       const std::string& remote_shell,
                                       const std::string& remote_source,
                                       const std::string& rsync_local_dest,
                                       const std::stop_token& stop);
    // Runs one rsync to its end (rsync_run.hpp); its lines are handled as
    // below, and a stop ends the child.
    RsyncRunResult _execute_rsync(const std::vector<std::string>& cmd,
                                  const std::map<std::string, std::string>& env,
                                  const ReporterPtr& reporter,
                                  const std::optional<std::string>& session_id,
                                  std::stop_token stop = {}) const;
    // One line of rsync's output: the diagnostics log, the progress bars, the
    // operator's lines and a posted progress report. False after a stop.
    bool _handle_rsync_line(std::string_view stream, const std::string& line,
                            const ReporterPtr& reporter,
                            const std::optional<std::string>& session_id) const;

    // --- Service loop ---------------------------------------------------
    void _worker_loop();
    // The end of the service: helpers removed, the window told.
    void _finish_service() const;
    void _run_sync_cycle(const RuntimeConfig& config);

    void _update_cycle_summary(const std::function<void(CycleSummary&)>& change) const;
    // The volume's files as job_progress() reports them.
    void _update_job(const std::function<void(JobProgress&)>& change) const;

    // --- System ssh client ----------------------------------------------
    std::vector<std::string> _build_ssh_extra_args() const;
    std::pair<std::optional<std::filesystem::path>, std::filesystem::path>
    _create_ssh_password_helpers(const std::string& password) const;
    std::map<std::string, std::string> _build_ssh_env(const std::string& password,
                                                      const std::string& username = "") const;
    std::string _run_ssh_command_subprocess(const std::string& username, const std::string& host,
                                            const std::string& password,
                                            const std::string& remote_command) const;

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
