#pragma once

// The sync engine: reaches the capture station over SSH, lists and copies its
// camera volumes, reports to the reporting server and ejects the volumes. The
// window owns one engine and hears from it only through SyncCallbacks.
//
// Sources, one concern each, live in src/core/sync_engine/.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/platform.hpp"
#include "core/saas_client.hpp"

namespace tavrel {

namespace ssh {
class KnownHosts;
class Session;
class Sftp;
struct ConnectOptions;
}  // namespace ssh

namespace platform {
class ChildProcess;
class StagedBatch;
}  // namespace platform

// ---------------------------------------------------------------------------
// Module constants

inline constexpr std::string_view REMOTE_VOLUMES_PATH = "/Volumes";
inline constexpr int TRANSFER_LOG_BATCH_SIZE = 20;
inline constexpr std::array<std::string_view, 8> IGNORED_VOLUME_NAMES = {
    "Macintosh HD", "VM", "Data", "home", "Update", "Preboot", "Recovery", "MobileBackups"};
inline constexpr std::array<std::string_view, 7> SYNC_EXCLUDED_DIR_NAMES = {
    ".Trashes",
    ".fseventsd",
    "$RECYCLE.BIN",
    ".Spotlight-V100",
    ".TemporaryItems",
    ".DocumentRevisions-V100",
    "System Volume Information"};
inline constexpr std::array<std::string_view, 3> SYNC_EXCLUDED_FILE_NAMES = {
    ".DS_Store", "Thumbs.db", "desktop.ini"};
inline constexpr bool USE_SFTP_TRANSFER_ONLY = true;
inline constexpr std::int64_t SCP_BUFF_SIZE = 16777216;
inline constexpr std::int64_t SFTP_READ_CHUNK_BYTES = 16777216;
inline constexpr int SFTP_PIPELINE_QUEUE_SIZE = 8;
inline constexpr double SFTP_PROGRESS_MIN_INTERVAL_SEC = 1.0;
inline constexpr int NETWORK_RETRY_ATTEMPTS = 3;
inline constexpr int NETWORK_RETRY_DELAY_SEC = 5;
inline constexpr int SSH_CONNECT_TIMEOUT_SEC = 30;

// Lower-case markers of a refused login and of a refusal by the station's
// privacy and volume-access controls. (C++ reserves names that begin with an
// underscore and a capital letter, so these lose the leading underscore.)
inline constexpr std::array<std::string_view, 7> SSH_AUTH_ERROR_MARKERS = {
    "permission denied (publickey",        "permission denied (keyboard-interactive",
    "permission denied, please try again", "authentication failed",
    "ssh authentication failed",           "no supported authentication methods",
    "too many authentication failures"};
inline constexpr std::array<std::string_view, 7> TCC_ACCESS_ERROR_MARKERS = {
    "operation not permitted", "not authorized", "not authorised", "full disk access", "eppc error",
    "can't open directory",    "cannot access"};

// Alternate rsync engine.
inline constexpr std::array<std::string_view, 3> RSYNC_BASE_FLAGS = {"-avz", "--partial",
                                                                     "--progress"};
inline constexpr std::array<std::string_view, 19> RSYNC_EXCLUDE_PATTERNS = {
    ".Spotlight-V100",
    ".fseventsd",
    ".Trashes",
    ".TemporaryItems",
    ".DocumentRevisions-V100",
    "$RECYCLE.BIN",
    "System Volume Information",
    "._*",
    ".DS_Store",
    "Thumbs.db",
    "desktop.ini",
    "*/.Spotlight-V100",
    "*/.fseventsd",
    "*/.Trashes",
    "*/.TemporaryItems",
    "*/.DocumentRevisions-V100",
    "*/$RECYCLE.BIN",
    "*/System Volume Information",
    "*/._*"};
inline constexpr std::string_view RSYNC_SSH_COMMAND =
    "ssh -o StrictHostKeyChecking=accept-new -o BatchMode=no -o ConnectTimeout=30 -o "
    "PreferredAuthentications=password -o PubkeyAuthentication=no";
inline constexpr std::array<std::string_view, 2> MACOS_BREW_BIN_PATHS = {"/opt/homebrew/bin",
                                                                         "/usr/local/bin"};
inline constexpr std::string_view RSYNC_PROGRESS_PERCENT_RE = R"((\d+)%)";
inline constexpr std::string_view RSYNC_TO_CHK_RE = R"(to-chk=(\d+)/(\d+))";
inline constexpr std::string_view RSYNC_TOTAL_SIZE_RE = R"(total size is ([\d,]+))";

// Operator-facing texts shared by several concerns.
inline constexpr std::string_view NO_ACTIVE_PROFILE_TEXT = "No active project profile selected.";
inline constexpr std::string_view INCOMPLETE_SSH_PROFILE_TEXT =
    "Incomplete SSH configuration in the active profile.";
inline constexpr std::string_view SYNC_INTERRUPTED_TEXT = "Sync interrupted by user.";

// ---------------------------------------------------------------------------
// Records

// The outcome of one Activate & Scan.
struct ActivationResult {
    bool success = false;
    std::vector<std::string> volumes;  // "/Volumes/<name>", in listing order
    std::string error;
};

// The outcome of one safe eject, manual or automatic.
struct EjectResult {
    bool success = false;
    std::vector<std::string> ejected;  // bare volume names
    std::vector<std::string> failed;
    std::string error;
    bool automatic = false;
};

// The engine's eight hooks. An empty one is not called. Hooks run on engine
// threads and must return quickly and never throw.
struct SyncCallbacks {
    std::function<void(const std::string& line)> on_log;
    std::function<void(bool connected)> on_connection_status;
    std::function<void(double percent)> on_file_progress;
    std::function<void(double percent)> on_total_progress;
    std::function<void(const ActivationResult&)> on_activation_complete;
    std::function<void(const EjectResult&)> on_eject_complete;
    std::function<void(int minutes)> on_interval_wait_started;
    std::function<void()> on_interval_wait_cleared;
};

// One regular file found on a volume by the remote scan.
struct RemoteFileRecord {
    std::string path;  // absolute remote path as printed by the scan
    std::string type = "File";
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds since the epoch; 0 when unknown

    bool operator==(const RemoteFileRecord&) const = default;
};

enum class TransferAction { Copy, Skip, RenameCopy };

// "COPY", "SKIP" or "RENAME_COPY": the texts the reporting server receives.
std::string_view transfer_action_text(TransferAction action);

struct FilePlan {
    TransferAction action = TransferAction::Copy;
    std::filesystem::path target;
};

// A runtime configuration (see config_manager): string keys, insertion order.
using RuntimeConfig = nlohmann::ordered_json;

// The reporting client of one volume. Shared, because a progress report may
// still be on its way when the volume is done.
using ReporterPtr = std::shared_ptr<SaaSReporter>;

// One progress report for the reporting server.
struct ProgressReport {
    std::string session_id;
    std::string status = "Syncing";
    double progress_percent = 0.0;
    std::string active_file;
    double speed_mbs = 0.0;
};

enum class TransferEngine { Sftp, Rsync };

// Choices made when an engine is built. The defaults are what the program
// runs with; tests use the others.
struct SyncEngineOptions {
    // Run remote commands through the system ssh client even where the SSH
    // library is available.
    bool force_system_ssh = false;
    TransferEngine transfer_engine =
        USE_SFTP_TRANSFER_ONLY ? TransferEngine::Sftp : TransferEngine::Rsync;
    // Host keys of the SSH library connections; empty: <app dir>/known_hosts.
    std::filesystem::path known_hosts_path;
    // Where the system ssh client keeps host keys; empty: the client's own
    // file. Tests point it into a temporary folder.
    std::filesystem::path system_ssh_known_hosts_path;
    // The rules for local path names (reserved names on Windows).
    platform::Platform platform = platform::current_platform();
    // Local wall clock (the time in front of every engine log line) and a
    // monotonic clock in seconds; empty: the system clocks.
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    std::function<double()> monotonic_clock;
    // The pause between two transfer attempts of a volume.
    std::chrono::milliseconds retry_delay = std::chrono::seconds(NETWORK_RETRY_DELAY_SEC);
    // The largest piece of a file that travels from the SFTP reader to the
    // local writer in one go.
    std::int64_t transfer_chunk_bytes = SFTP_READ_CHUNK_BYTES;
    // Each copied file reaches the disk before it takes its final name, so a
    // power cut never leaves a finished-looking file with missing data.
    bool flush_to_disk = true;
};

// What the service's latest cycle did, for callers without a window.
struct CycleSummary {
    bool reached_station = false;      // the volume listing succeeded
    std::vector<std::string> volumes;  // the volumes the cycle set out to copy
    std::vector<std::string> copied;   // those copied and closed successfully
};

// The volume being copied: bytes counted as done and the bytes to transfer.
struct TransferProgress {
    std::int64_t bytes_done = 0;
    std::int64_t total_bytes = 0;
};

// TAVREL_TRANSFER_ENGINE=rsync selects the rsync engine, "sftp" the SFTP
// transfer; anything else (or nothing) keeps the program's default. The
// window and tavrel-cli build their engines with this choice.
TransferEngine transfer_engine_from_environment();

// How one rsync run ended: the child's exit code (minus the signal number
// when a signal ended it), the largest "total size is" of its error stream
// (0 when none) and the last lines of its error stream.
struct RsyncRunResult {
    int exit_code = 0;
    std::int64_t total_size = 0;
    std::string stderr_tail;
};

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

// A named background thread that never keeps the process alive: its handle
// detaches when dropped before the body has ended.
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

// Sends progress reports to the reporting server on one long-lived thread,
// so that the copy never waits for the server. Only the newest pending report
// is kept, and a report whose generation is no longer current is dropped.
class ProgressPoster {
public:
    ProgressPoster();
    ~ProgressPoster();
    ProgressPoster(const ProgressPoster&) = delete;
    ProgressPoster& operator=(const ProgressPoster&) = delete;

    // The current generation; reports of an older one are not sent.
    std::atomic<std::int64_t>& generation();
    // Replaces the pending report, if any; starts the thread on first use.
    void post(ReporterPtr reporter, ProgressReport report, std::int64_t generation);
    // Waits until nothing is pending or being sent (tests).
    bool wait_idle(std::chrono::duration<double> timeout);

private:
    struct Core;
    std::shared_ptr<Core> _core;
    std::mutex _start_lock;
    bool _started = false;
};

// ---------------------------------------------------------------------------

class SyncEngine {
public:
    explicit SyncEngine(SyncCallbacks callbacks = {}, SyncEngineOptions options = {});
    ~SyncEngine();
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // Configuration (GUI thread). An empty or null record clears it.
    void set_active_config(const RuntimeConfig& config);

    // The sync service (service_loop.cpp).
    void start();
    void stop();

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

protected:
    // Everything that engine threads share. One-shot threads keep it alive
    // through their own engine view, so a window that drops its engine while
    // an Activate & Scan still runs leaves that thread nothing dangling.
    struct State;

    // An engine view over shared state, for the engine's own threads.
    explicit SyncEngine(std::shared_ptr<State> state);

    // --- Frame and shared state ---------------------------------------
    RuntimeConfig _get_runtime_config() const;
    void _emit_log(const std::string& message) const;
    void _emit_connection_status(bool connected) const;
    void _emit_file_progress(double percent) const;
    void _emit_total_progress(double percent) const;
    bool _ensure_transfer_stack_available() const;
    bool _sshlib_available() const;
    double _monotonic_now() const;

    // Helper-file registry. Each thread renews and deletes only the files it
    // registered itself; stop() and the service's end delete every file.
    void _register_ssh_helper(const std::filesystem::path& path) const;
    void _cleanup_ssh_helpers() const;
    void _cleanup_all_ssh_helpers() const;
    std::vector<std::filesystem::path> _registered_ssh_helpers() const;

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
    static std::string _ssh_auth_failed_message(const std::string& username,
                                                const std::string& host);
    // The runtime error for a remote command that ended with a non-zero
    // status, classified by its detail text.
    static std::string _remote_command_failure_text(const std::string& username,
                                                    const std::string& host,
                                                    const std::string& stdout_text,
                                                    const std::string& stderr_text,
                                                    int exit_status);
    std::vector<std::string> _list_camera_volumes(const RuntimeConfig& config) const;
    static std::vector<std::string> _filter_camera_volumes(const std::string& listing);
    bool _eject_remote_volume(const RuntimeConfig& config, const std::string& volume_name) const;
    static std::string _eject_command(const std::string& volume_name);
    void _notify_volume_ejected(const std::string& volume_name, bool automatic) const;
    void _notify_volume_eject_failed(const std::string& volume_name, bool automatic,
                                     const std::string& error = "") const;
    void _activation_worker();
    void _manual_eject_worker(const std::string& volume_name);

    // --- File scan and planning ----------------------------------------
    static std::string _scan_command(const std::string& volume_name);
    std::vector<RemoteFileRecord> _scan_remote_file_tree(const RuntimeConfig& config,
                                                         const std::string& volume_name) const;
    static std::vector<RemoteFileRecord> _parse_scan_output(std::string_view output,
                                                            const std::string& volume_name);
    static std::vector<std::string> _relative_volume_parts(std::string_view full_path,
                                                           std::string_view volume_name);
    static bool _is_excluded_entry_name(std::string_view name);
    static bool _should_exclude_sync_path(std::string_view full_path, std::string_view volume_name);
    static bool _local_file_matches_source(const std::filesystem::path& local_path,
                                           std::int64_t size, std::int64_t mtime);
    std::filesystem::path _rename_on_conflict(const std::filesystem::path& base_path) const;
    FilePlan _plan_file_sync(const std::string& remote_path, const std::string& volume_name,
                             const std::filesystem::path& local_dest, std::int64_t size,
                             std::int64_t mtime) const;
    static void _apply_remote_mtime(const std::filesystem::path& local_path, std::int64_t mtime);
    static std::int64_t _folder_size(const std::filesystem::path& path);

    // --- Progress and reporting bookkeeping ---------------------------
    ReporterPtr _get_saas_reporter(const RuntimeConfig& config) const;
    void _invalidate_saas_progress_reports() const;
    void _reset_speed_sampling() const;
    double _compute_instant_speed_mbs(std::int64_t transferred) const;
    void _maybe_report_saas_progress(const ReporterPtr& reporter, const std::string& session_id,
                                     bool force = false, bool async_report = false,
                                     std::optional<std::int64_t> generation = std::nullopt) const;
    void _send_saas_progress(const ReporterPtr& reporter, const ProgressReport& report) const;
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
    void _finalize_volume_sync_success(const std::string& volume_name, const RuntimeConfig& config,
                                       const ReporterPtr& reporter, const std::string& session_id,
                                       const std::string& sync_start_iso,
                                       std::int64_t parsed_total_bytes) const;
    void _handle_transfer_interrupt(const std::string& volume_name, const ReporterPtr& reporter,
                                    const std::string& session_id) const;
    static bool _is_user_interrupt(const std::exception& error);

    // --- Volume transfer over SFTP ------------------------------------
    void _sync_volume_rsync(const std::string& volume_name, const std::filesystem::path& local_root,
                            const RuntimeConfig& config);
    void _sync_volume_sftp_transfer(
        const std::string& volume_name, const std::filesystem::path& local_dest,
        const RuntimeConfig& config, const std::vector<RemoteFileRecord>& remote_files,
        const ReporterPtr& reporter, const std::optional<std::string>& session_id,
        const std::string& sync_start_iso, std::int64_t saas_generation);
    // Downloads into a hidden sibling of local_path, which gets the remote
    // time and takes the final name only once all expected bytes are on
    // disk: at once, or with the other files of `batch` when one is given.
    // Returns the bytes written.
    std::int64_t _pipelined_sftp_download_file(
        ssh::Sftp& sftp, const std::string& remote_path, const std::filesystem::path& local_path,
        std::int64_t expected_size, std::int64_t file_base, std::int64_t total_bytes,
        const ReporterPtr& reporter, const std::string& session_id, std::int64_t generation,
        std::int64_t remote_mtime, platform::StagedBatch* batch = nullptr);
    // Settings of the transfer connection that the SSH library lets us
    // choose. They are taken at key exchange, so they go in before connecting.
    static void _tune_sshlib_transport(ssh::ConnectOptions& transport);

    // One volume's transfer values, shared by its attempts.
    struct SftpVolume;
    enum class AttemptEnd { Finished, Interrupted };
    AttemptEnd _run_sftp_attempt(SftpVolume& volume);
    // False when a stop ended the download.
    bool _sftp_copy_file(SftpVolume& volume, ssh::Sftp& sftp, const RemoteFileRecord& record,
                         std::int64_t& bytes_done, platform::StagedBatch& finished);

    // --- Alternate engine: rsync ----------------------------------------
    // The prerequisite check of the rsync engine: rsync and ssh on the
    // search path; on Windows the SSH library and rsync.
    bool _ensure_rsync_stack_available() const;
    bool _ensure_rsync_available() const;
    // Emits `missing_text` when no program `name` is on the search path.
    bool _program_on_search_path(std::string_view name, std::string_view missing_text) const;
    std::vector<std::string> _extend_macos_executable_path() const;
    // The PATH value with those of `candidates` added in front that are not
    // in it yet and name a directory; and the ones added.
    static std::pair<std::string, std::vector<std::string>> _search_path_with(
        std::string_view path_value, std::span<const std::string_view> candidates,
        const std::function<bool(const std::string&)>& is_directory);
    std::string _to_msys_path(const std::filesystem::path& path) const;
    std::string _to_rsync_local_path(const std::filesystem::path& path) const;
    // The MSYS or Cygwin form of an absolute path's text, as `_to_msys_path`
    // gives it for `target`, with `rsync_program` the rsync found on PATH.
    static std::string _msys_path_text(std::string_view absolute_path, platform::Platform target,
                                       const std::optional<std::filesystem::path>& rsync_program);
    std::optional<std::filesystem::path> _ensure_sshlib_rsh_wrapper() const;
    std::string _build_rsync_ssh_transport_command(std::optional<int> port = std::nullopt) const;
    static std::vector<std::string> _build_rsync_exclude_args();
    // "{user}@{host}:/Volumes/{volume}/", the path quoted for the station's
    // shell (see rsync_transfer.cpp).
    static std::string _rsync_remote_source(const std::string& username, const std::string& host,
                                            const std::string& volume_name);
    // Copies the volume once _sync_volume_rsync has set it up.
    void _run_rsync_volume(const std::string& volume_name, const std::filesystem::path& local_dest,
                           const RuntimeConfig& config,
                           const std::vector<RemoteFileRecord>& remote_files,
                           const ReporterPtr& reporter,
                           const std::optional<std::string>& session_id,
                           const std::string& sync_start_iso, std::int64_t saas_generation);
    RsyncRunResult _execute_rsync(const std::vector<std::string>& cmd,
                                  const std::map<std::string, std::string>& env,
                                  const ReporterPtr& reporter,
                                  const std::optional<std::string>& session_id) const;
    // Reads one output stream of the child line by line until it ends or a
    // stop is requested, then closes it.
    void _read_rsync_stream(int fd, std::string_view label,
                            const std::function<void(std::int64_t)>& size_receiver,
                            const ReporterPtr& reporter,
                            const std::optional<std::string>& session_id,
                            const std::function<void(const std::string&)>& line_collector) const;
    void _parse_rsync_line(std::string_view line,
                           const std::function<void(std::int64_t)>& size_receiver) const;

    // --- Service loop ---------------------------------------------------
    void _worker_loop();
    void _run_sync_cycle(const RuntimeConfig& config);
    // check_interval_mins as whole minutes, at least 1; 5 when unreadable.
    static int _scan_interval_minutes(const RuntimeConfig& config);
    void _update_cycle_summary(const std::function<void(CycleSummary&)>& change) const;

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

    // Thread handles; only the thread that owns the engine touches them.
    std::unique_ptr<BackgroundThread> _worker_thread;
    std::unique_ptr<BackgroundThread> _activation_thread;
    std::unique_ptr<BackgroundThread> _eject_thread;
};

// Shell quoting for the capture station: a word of only ASCII letters, digits
// and _@%+=:,./- stays as it is; an empty word becomes ''; anything else goes
// in single quotes with each inner quote written '"'"'.
std::string quote_posix_shell(std::string_view word);

// ---------------------------------------------------------------------------
// Shared engine state. Declared here so that the concerns of the engine (and
// its tests) see the fields by their names.

struct SyncEngine::State {
    State(SyncCallbacks callbacks, SyncEngineOptions options);

    const SyncCallbacks _callbacks;
    const SyncEngineOptions _options;
    StopEvent _stop_event;

    mutable std::mutex _config_lock;
    std::optional<RuntimeConfig> _active_config;

    // Helper-file registry: path -> the thread that made it.
    mutable std::mutex _ssh_helper_lock;
    std::optional<std::vector<std::pair<std::filesystem::path, std::thread::id>>> _ssh_helper_paths;

    mutable std::mutex _rsync_lock;
    std::shared_ptr<platform::ChildProcess> _rsync_process;

    mutable std::mutex _active_transfer_lock;
    std::shared_ptr<ssh::Session> _active_ssh_client;
    std::shared_ptr<ssh::Session> _active_transport;
    std::shared_ptr<ssh::Sftp> _active_sftp;

    mutable std::mutex _transfer_log_lock;
    std::vector<FileLogEntry> _transfer_log_buffer;

    mutable std::mutex _session_id_lock;
    std::optional<std::string> _active_session_id;

    ProgressPoster _progress_poster;
    std::atomic<std::int64_t>& _saas_progress_generation;
    std::atomic<double> _last_saas_progress_at{0.0};
    std::atomic<double> _last_total_percent{0.0};
    std::atomic<double> _sync_start_monotonic{0.0};
    std::atomic<std::int64_t> _sync_bytes_transferred{0};
    std::atomic<double> _last_speed_sample_at{0.0};
    std::atomic<std::int64_t> _last_speed_sample_bytes{0};
    std::atomic<std::int64_t> _volume_total_bytes{0};

    mutable std::mutex _cycle_lock;
    CycleSummary _last_cycle;

    std::optional<std::filesystem::path> _sshlib_rsh_wrapper;  // worker only

    mutable std::mutex _known_hosts_lock;
    std::shared_ptr<ssh::KnownHosts> _known_hosts;
};

}  // namespace tavrel
