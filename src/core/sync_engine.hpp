#pragma once

// The sync engine: reaches the capture station over SSH, lists and copies its
// camera volumes, reports to the reporting server and ejects the volumes. The
// window owns one engine and hears from it only through SyncCallbacks.
//
// This header is the engine's interface. Behind it (src/core/sync_engine/)
// the engine keeps only the service: its thread, the profile, the current
// card and the hooks to the caller (engine_impl.hpp, engine_hooks.hpp). Each
// card found is one VolumeCopy (volume_copy.hpp), which owns that card's
// offload from scan to record. The station's commands go through Station,
// built from the login (station.hpp); StationLink holds what the engine's
// connections share and builds the station and the transports
// (station_link.hpp). Transports are attempts behind one interface
// (transfer.hpp: SFTP over OpenSSH, SFTP over the SSH library, rsync) that
// feed the local writer (local_writer.hpp), where every copied byte is
// staged, hashed, flushed, read back and named. The remaining units stand
// alone: the scan parser, the file planner, the exclusion rules, the SSH
// helper files, rsync's words, runs and output, the session reports and the
// resume records of interrupted copies.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/card_history.hpp"
#include "core/config/runtime_config.hpp"
#include "core/engine_events.hpp"
#include "core/job_figures.hpp"
#include "core/platform/platform.hpp"
#include "core/ssh/watchdog.hpp"

namespace tavrel::platform {
class FileReader;
}

namespace tavrel {

// ---------------------------------------------------------------------------
// Module constants

inline constexpr std::string_view REMOTE_VOLUMES_PATH = "/Volumes";
inline constexpr int TRANSFER_LOG_BATCH_SIZE = 20;
inline constexpr std::array<std::string_view, 8> IGNORED_VOLUME_NAMES = {
    "Macintosh HD", "VM", "Data", "home", "Update", "Preboot", "Recovery", "MobileBackups"};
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
// An interrupted file waits in a hidden folder beside its target, never under
// its own name; a file already there is never replaced; a link on the card is
// copied as the file it points to. Owner, group and permission bits stay
// behind: exFAT and FAT shuttle drives refuse them, and rsync would count
// every file as failed.
inline constexpr std::array<std::string_view, 8> RSYNC_BASE_FLAGS = {
    "-avz",         "--partial-dir=.tavrel-partial",
    "--progress",   "--ignore-existing",
    "--copy-links", "--no-owner",
    "--no-group",   "--no-perms"};
inline constexpr std::string_view RSYNC_SSH_COMMAND =
    "ssh -o StrictHostKeyChecking=accept-new -o BatchMode=no -o ConnectTimeout=30 -o "
    "PreferredAuthentications=password -o PubkeyAuthentication=no";
inline constexpr std::array<std::string_view, 2> MACOS_BREW_BIN_PATHS = {"/opt/homebrew/bin",
                                                                         "/usr/local/bin"};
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

// The engine's hooks. An empty one is not called. Hooks run on engine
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
    // The service's worker has ended after a stop (request_stop or stop).
    std::function<void()> on_service_stopped;
    // A volume the service met has ended: copied, nothing new, failed or
    // stopped, with its figures and the path of its offload report.
    std::function<void(const CardRecord&)> on_card_finished;
    // Typed events (engine_events.hpp), from which a window builds its
    // dashboard without reading log lines.
    std::function<void(const VolumesListed&)> on_volumes_listed;
    std::function<void(const CardStarted&)> on_card_started;
    std::function<void(const CardProgress&)> on_card_progress;
    std::function<void(const ServiceState&)> on_service_state;
    std::function<void(const ServiceProblem&)> on_service_problem;
};

// Sftp: SFTP carried by the system's OpenSSH client when a usable one is
// found (it honours SSH_ASKPASS_REQUIRE), else over the SSH library.
// LibsshSftp: always over the SSH library. Rsync: the alternate engine.
enum class TransferEngine { Sftp, Rsync, LibsshSftp };

// The engine's name in "Sync worker started ({label})." for a choice, as it
// resolves on this machine: "SFTP engine over OpenSSH", "SFTP engine" (the
// SSH library) or "rsync engine".
std::string_view transfer_engine_label(TransferEngine engine);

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
    // Takes the pause instead of waiting (tests record it); empty: the
    // engine waits retry_delay, or less when a stop comes.
    std::function<void(std::chrono::milliseconds delay)> retry_pause;
    // Longest wait for the station's next byte in any remote operation
    // before it fails like a dropped connection.
    std::chrono::milliseconds no_progress_limit = ssh::NO_PROGRESS_LIMIT;
    // The largest piece of a file that travels from the SFTP reader to the
    // local writer in one go.
    std::int64_t transfer_chunk_bytes = SFTP_READ_CHUNK_BYTES;
    // Each copied file reaches the disk before it takes its final name, so a
    // power cut never leaves a finished-looking file with missing data.
    bool flush_to_disk = true;
    // Each copied file is hashed (XXH3-128) as it arrives and every card's
    // folder gets an ASC MHL manifest. Off only to measure what that costs.
    bool hash_copies = true;
    // Each copied file is read back from disk after its flush and hashed
    // again; a difference fails the attempt. TAVREL_READ_BACK=off turns it
    // off (read_back_from_environment).
    bool read_back_copies = true;
    // Reads files back from disk; empty: the reader that bypasses the page
    // cache. Tests put one here that returns other bytes.
    const platform::FileReader* file_reader = nullptr;
};

// False when TAVREL_READ_BACK is "off": sites whose disks are the bottleneck
// skip the read-back; the hashes and manifests stay.
bool read_back_from_environment();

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

// ---------------------------------------------------------------------------

class SyncEngine {
public:
    explicit SyncEngine(SyncCallbacks callbacks = {}, SyncEngineOptions options = {});
    ~SyncEngine();
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // Configuration (GUI thread). Nothing clears it.
    void set_active_config(std::optional<RuntimeConfig> config);

    // The sync service: one cycle per scan interval on a worker thread.
    void start();
    // Stops the service and joins its worker (moments: every wait on the
    // station or a child ends on the stop).
    void stop();
    // Asks the service to stop and returns at once; on_service_stopped
    // follows once the worker has ended. For a window's thread.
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
    // The volume being copied as the operator follows it: its name, the
    // current file, files and bytes done of its total. An empty volume when
    // no card is being copied.
    JobProgress job_progress() const;

    // The engine's state and helpers (src/core/sync_engine/engine_impl.hpp).
    class Impl;

private:
    std::unique_ptr<Impl> _impl;
};

}  // namespace tavrel
