// Volume transfer over SSH: the volume's set-up, up to three attempts on a
// new connection each, the per-file plan, and the reader/writer pipeline that
// downloads one file over SFTP.

#include <pthread.h>

#include <fmt/format.h>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/platform/staged_file.hpp"
#include "core/ssh/remote_address.hpp"
#include "core/ssh/session.hpp"
#include "core/ssh/sftp.hpp"
#include "core/ssh/sftp_reader.hpp"
#include "core/ssh/ssh_errors.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/engine_internal.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using namespace engine_detail;

namespace {

// Re-key only after this many bytes (the SSH library keeps to what the
// negotiated cipher allows safely).
constexpr std::uint64_t TRANSPORT_REKEY_BYTES = 1ull << 40;
// Finished files are flushed to disk and given their names together, once
// this many are waiting or hold this many bytes, while the next files
// download.
constexpr std::size_t COMMIT_BATCH_FILES = 64;
constexpr std::uint64_t COMMIT_BATCH_BYTES = 256ull << 20;

bool reporting(const ReporterPtr& reporter, const std::string& session_id) {
    return reporter && reporter->enabled() && !session_id.empty();
}

// The planned path as the reporting server records it: absolute, links
// resolved as far as they exist.
std::string resolved_path_text(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return platform::path_to_utf8(path);
    const fs::path resolved = fs::weakly_canonical(absolute, error);
    return platform::path_to_utf8(error ? absolute : resolved);
}

// Chunks on their way from the SFTP reader to the local writer: at most
// `capacity` wait, besides the one being read and the one being written.
// Written buffers come back to the reader for reuse.
class ChunkQueue {
public:
    explicit ChunkQueue(std::size_t capacity) : _capacity(capacity) {}

    // Waits while the queue is full. False once the writer has given up.
    bool push(std::vector<char> chunk) {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _items.size() < _capacity || _abandoned; });
        if (_abandoned) return false;
        _items.push_back(std::move(chunk));
        _changed.notify_all();
        return true;
    }

    // The end marker: the reader puts nothing after it.
    void finish() {
        std::lock_guard lock(_mutex);
        _finished = true;
        _changed.notify_all();
    }

    // Waits while the queue is empty; nothing once the reader has finished
    // and every chunk has been taken.
    std::optional<std::vector<char>> pop() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return !_items.empty() || _finished; });
        if (_items.empty()) return std::nullopt;
        std::vector<char> chunk = std::move(_items.front());
        _items.pop_front();
        _changed.notify_all();
        return chunk;
    }

    // The writer takes no more chunks; a reader waiting for room is released.
    void abandon() {
        std::lock_guard lock(_mutex);
        _abandoned = true;
        _items.clear();
        _changed.notify_all();
    }

    bool abandoned() const {
        std::lock_guard lock(_mutex);
        return _abandoned;
    }

    void recycle(std::vector<char> buffer) {
        std::lock_guard lock(_mutex);
        if (_spares.size() < _capacity) _spares.push_back(std::move(buffer));
    }

    std::vector<char> spare() {
        std::lock_guard lock(_mutex);
        if (_spares.empty()) return {};
        std::vector<char> buffer = std::move(_spares.back());
        _spares.pop_back();
        return buffer;
    }

private:
    const std::size_t _capacity;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<std::vector<char>> _items;
    std::vector<std::vector<char>> _spares;
    bool _finished = false;
    bool _abandoned = false;
};

// The body of the SftpReader thread: reads one remote file into the queue.
// Any failure is kept for the writer; the end marker always goes in last.
void read_remote_file(ssh::Sftp& sftp, const std::string& remote_path, std::int64_t expected_size,
                      const ssh::ReaderOptions& options, const StopEvent& stop, ChunkQueue& queue,
                      std::exception_ptr& failure) {
    pthread_setname_np(pthread_self(), "SftpReader");
    try {
        ssh::SftpFile file = sftp.open(remote_path);
        {
            ssh::SftpReader reader(file, static_cast<std::uint64_t>(expected_size), options,
                                   [&] { return stop.is_set() || queue.abandoned(); });
            while (true) {
                if (stop.is_set()) throw RuntimeError(std::string(SYNC_INTERRUPTED_TEXT));
                std::vector<char> chunk = queue.spare();
                if (!reader.next_chunk(chunk) || !queue.push(std::move(chunk))) break;
            }
        }
        file.close();
    } catch (...) {
        // A read that failed because of the stop is an interruption, whatever
        // the closed connection made of it.
        failure = stop.is_set()
                      ? std::make_exception_ptr(RuntimeError(std::string(SYNC_INTERRUPTED_TEXT)))
                      : std::current_exception();
    }
    queue.finish();
}

}  // namespace

// ---------------------------------------------------------------------------
// Volume set-up

void SyncEngine::_sync_volume_rsync(const std::string& volume_name, const fs::path& local_root,
                                    const RuntimeConfig& config) {
    const fs::path local_dest = local_root / platform::path_from_utf8(volume_name);
    fs::create_directories(local_dest);

    const ReporterPtr reporter = _get_saas_reporter(config);
    std::string session_id;  // empty: no session
    const std::string sync_start_iso = utc_now_iso();

    const std::int64_t generation = ++_state->_saas_progress_generation;
    _set_active_session_id(std::nullopt);
    _state->_last_total_percent.store(0.0);
    _state->_sync_start_monotonic.store(_monotonic_now());
    _state->_sync_bytes_transferred.store(0);
    _state->_volume_total_bytes.store(0);
    _reset_speed_sampling();

    _emit_log(fmt::format("Scanning remote file tree for {}...", volume_name));
    std::vector<RemoteFileRecord> remote_files;
    try {
        remote_files = _scan_remote_file_tree(config, volume_name);
    } catch (const RuntimeError& e) {
        _emit_log(fmt::format("Remote file scan failed for {}: {}", volume_name, e.what()));
        return;
    } catch (const std::system_error& e) {
        _emit_log(fmt::format("Remote file scan failed for {}: {}", volume_name, e.what()));
        return;
    }
    std::int64_t total_size = 0;
    for (const auto& record : remote_files) total_size += record.size;

    if (reporter->enabled()) {
        try {
            session_id = reporter->session_start(volume_name, sync_start_iso, total_size)
                             .value_or(std::string());
            if (!session_id.empty()) {
                _set_active_session_id(session_id);
                ProgressReport scanning;
                scanning.session_id = session_id;
                scanning.status = "Scanning";
                _send_saas_progress(reporter, scanning);
                _emit_saas_notify_event(reporter, session_id, "detected", volume_name);
                _emit_log(fmt::format("SaaS session registered: {}", session_id));
            } else {
                _emit_log("SaaS session/start unreachable; continuing local SFTP.");
            }
        } catch (const std::runtime_error& e) {
            _emit_log(fmt::format("SaaS session registration failed (offline mode): {}", e.what()));
        }
    }

    _emit_log(fmt::format("Alert: {} detected ({} files). Sync starting...", volume_name,
                          remote_files.size()));
    _emit_log(fmt::format("Detected drive: {}", volume_name));
    _emit_total_progress(0.0);
    _emit_file_progress(0.0);

    std::optional<std::string> session;
    if (!session_id.empty()) session = session_id;
    if (_state->_options.transfer_engine == TransferEngine::Rsync) {
        _run_rsync_volume(volume_name, local_dest, config, remote_files, reporter, session,
                          sync_start_iso, generation);
        return;
    }
    _emit_log(fmt::format("Using advanced file comparison transfer for {}.", volume_name));
    _sync_volume_sftp_transfer(volume_name, local_dest, config, remote_files, reporter, session,
                               sync_start_iso, generation);
}

// ---------------------------------------------------------------------------
// Transfer with retries

struct SyncEngine::SftpVolume {
    const std::string& volume_name;
    const fs::path& local_dest;
    const RuntimeConfig& config;
    SshSettings ssh;
    std::vector<const RemoteFileRecord*> files;
    std::int64_t total_bytes;
    ReporterPtr reporter;
    std::string session_id;  // empty: no session
    const std::string& sync_start_iso;
    std::int64_t generation;
    bool start_sent = false;
};

void SyncEngine::_sync_volume_sftp_transfer(const std::string& volume_name,
                                            const fs::path& local_dest, const RuntimeConfig& config,
                                            const std::vector<RemoteFileRecord>& remote_files,
                                            const ReporterPtr& reporter,
                                            const std::optional<std::string>& session_id,
                                            const std::string& sync_start_iso,
                                            std::int64_t saas_generation) {
    SftpVolume volume{volume_name,
                      local_dest,
                      config,
                      SshSettings(config),
                      {},
                      0,
                      reporter,
                      session_id.value_or(""),
                      sync_start_iso,
                      saas_generation};
    std::int64_t total = 0;
    for (const auto& record : remote_files) {
        if (record.type != "File" || _should_exclude_sync_path(record.path, volume_name)) continue;
        volume.files.push_back(&record);
        total += record.size;
    }
    volume.total_bytes = std::max<std::int64_t>(total, 1);
    _state->_volume_total_bytes.store(volume.total_bytes);

    const StopEvent& stop = _state->_stop_event;
    std::string last_error;
    _clear_transfer_log_buffer();

    const auto interrupt = [&] {
        _handle_transfer_interrupt(volume_name, volume.reporter, volume.session_id);
    };
    // The attempt's failure, told to the operator; false when it was the
    // stop tearing the connection down.
    const auto note_failure = [&](const std::exception& error) {
        if (stop.is_set() || _is_user_interrupt(error)) {
            interrupt();
            return false;
        }
        last_error = error.what();
        _emit_log(fmt::format("SFTP error: {}", last_error));
        get_logger("sync_engine")
            .log_exception(LogLevel::Warning, "SFTP transfer failed", std::current_exception());
        return true;
    };

    for (int attempt = 1; attempt <= NETWORK_RETRY_ATTEMPTS; ++attempt) {
        if (stop.is_set()) return interrupt();
        _emit_log(fmt::format("SFTP attempt {}/{} for {}...", attempt, NETWORK_RETRY_ATTEMPTS,
                              volume_name));
        if (reporting(volume.reporter, volume.session_id)) {
            ProgressReport syncing;
            syncing.session_id = volume.session_id;
            syncing.progress_percent = _state->_last_total_percent.load();
            _send_saas_progress(volume.reporter, syncing);
        }
        try {
            _run_sftp_attempt(volume);
            return;
        } catch (const ssh::AuthenticationError&) {
            if (stop.is_set()) return interrupt();
            last_error = _ssh_auth_failed_message(volume.ssh.username, volume.ssh.host);
            _emit_log(last_error);
            get_logger("sync_engine")
                .log_exception(LogLevel::Warning, "SFTP authentication failed",
                               std::current_exception());
        } catch (const std::system_error& e) {
            if (!note_failure(e)) return;
        } catch (const ssh::Error& e) {
            if (!note_failure(e)) return;
        } catch (const RuntimeError& e) {
            if (!note_failure(e)) return;
        }

        if (attempt == NETWORK_RETRY_ATTEMPTS) {
            if (reporting(volume.reporter, volume.session_id)) {
                volume.reporter->session_fail(
                    volume.session_id, fmt::format("{} after {}/{} attempts", last_error, attempt,
                                                   NETWORK_RETRY_ATTEMPTS));
            }
            volume.session_id.clear();
        } else {
            // Not cut short by a stop: the next attempt begins by noticing it.
            std::this_thread::sleep_for(_state->_options.retry_delay);
        }
    }
    _emit_log(fmt::format("Error: Sync failed for {}. Reason: {}", volume_name, last_error));
    _invalidate_saas_progress_reports();
}

void SyncEngine::_tune_sshlib_transport(ssh::ConnectOptions& transport) {
    // libssh sizes channel windows and packets itself and offers no packet
    // count for re-keying; the byte limit is all that can be chosen.
    transport.rekey_data_limit = TRANSPORT_REKEY_BYTES;
}

SyncEngine::AttemptEnd SyncEngine::_run_sftp_attempt(SftpVolume& volume) {
    const StopEvent& stop = _state->_stop_event;
    const auto interrupt = [&] {
        _handle_transfer_interrupt(volume.volume_name, volume.reporter, volume.session_id);
        return AttemptEnd::Interrupted;
    };

    // Files downloaded in full, on their way to their final names.
    platform::StagedBatch finished(_state->_options.flush_to_disk);
    auto client = std::make_shared<ssh::Session>(_known_hosts());
    std::shared_ptr<ssh::Sftp> sftp;
    // The registry lets go first, so that stop() never aborts a handle being
    // freed; the SFTP session goes before the connection it runs on. Files
    // complete before a failure or a stop keep what they cost.
    AtScopeEnd clean_up{[&] {
        _set_active_transfer();
        sftp.reset();
        client.reset();
        try {
            finished.commit();
        } catch (const std::exception& e) {
            get_logger("sync_engine")
                .warning(fmt::format("Finished downloads could not be kept: {}", e.what()));
        }
    }};
    _set_active_transfer(client);
    // A stop that came before the client was registered could not close it.
    if (stop.is_set()) return interrupt();

    const ssh::RemoteAddress address = ssh::parse_remote_address(volume.ssh.host);
    ssh::ConnectOptions options;
    options.host = address.host;
    options.port = address.port;
    options.user = volume.ssh.username;
    options.password = volume.ssh.password;
    options.connect_timeout = std::chrono::seconds(SSH_CONNECT_TIMEOUT_SEC);
    options.auth_timeout = std::chrono::seconds(SSH_CONNECT_TIMEOUT_SEC);
    _tune_sshlib_transport(options);
    client->connect(options);
    _set_active_transfer(client, client);
    sftp = std::make_shared<ssh::Sftp>(*client);
    _set_active_transfer(client, client, sftp);

    if (!volume.start_sent) {
        _emit_saas_notify_event(volume.reporter, volume.session_id, "start", volume.volume_name);
        volume.start_sent = true;
    }

    std::int64_t bytes_done = 0;
    for (const RemoteFileRecord* record : volume.files) {
        if (stop.is_set()) return interrupt();
        if (!_sftp_copy_file(volume, *sftp, *record, bytes_done, finished))
            return AttemptEnd::Interrupted;
    }
    finished.commit();

    _flush_transfer_logs(volume.reporter, volume.session_id, true);
    const std::int64_t volume_bytes = bytes_done > 0 ? bytes_done : _folder_size(volume.local_dest);
    _finalize_volume_sync_success(volume.volume_name, volume.config, volume.reporter,
                                  volume.session_id, volume.sync_start_iso, volume_bytes);
    return AttemptEnd::Finished;
}

bool SyncEngine::_sftp_copy_file(SftpVolume& volume, ssh::Sftp& sftp,
                                 const RemoteFileRecord& record, std::int64_t& bytes_done,
                                 platform::StagedBatch& finished) {
    const std::int64_t expected_size = std::max<std::int64_t>(record.size, 0);
    const std::int64_t remote_mtime = std::max<std::int64_t>(record.mtime, 0);
    FilePlan plan;
    try {
        plan = _plan_file_sync(record.path, volume.volume_name, volume.local_dest, expected_size,
                               remote_mtime);
        // Two remote names for one local path: the plan must see the first
        // file in place.
        if (finished.holds(plan.target)) {
            finished.commit();
            plan = _plan_file_sync(record.path, volume.volume_name, volume.local_dest,
                                   expected_size, remote_mtime);
        }
    } catch (const ValueError&) {
        return true;
    }
    _record_transfer_log(volume.reporter, volume.session_id, volume.volume_name, record.path,
                         resolved_path_text(plan.target), expected_size, plan.action);
    const double total = static_cast<double>(volume.total_bytes);

    if (plan.action == TransferAction::Skip) {
        bytes_done += expected_size;
        raise_to(_state->_sync_bytes_transferred, bytes_done);
        _emit_total_progress(static_cast<double>(bytes_done) / total * 100.0);
        return true;
    }

    fs::create_directories(plan.target.parent_path());
    const auto relative = plan.target.lexically_relative(volume.local_dest).generic_u8string();
    const std::string display_name(relative.begin(), relative.end());
    _emit_log(plan.action == TransferAction::RenameCopy
                  ? fmt::format("Renaming and copying {}...", display_name)
                  : fmt::format("Transferring {}...", display_name));

    std::int64_t written = 0;
    try {
        written = _pipelined_sftp_download_file(
            sftp, record.path, plan.target, expected_size, bytes_done, volume.total_bytes,
            volume.reporter, volume.session_id, volume.generation, remote_mtime, &finished);
    } catch (const std::exception& e) {
        if (!_state->_stop_event.is_set() && !_is_user_interrupt(e)) throw;
        _handle_transfer_interrupt(volume.volume_name, volume.reporter, volume.session_id);
        return false;
    }
    if (finished.size() >= COMMIT_BATCH_FILES || finished.bytes() >= COMMIT_BATCH_BYTES)
        finished.commit_in_background();
    // The download wrote exactly the listed size (anything else fails it).
    bytes_done += written;
    _emit_file_progress(100.0);
    if (reporting(volume.reporter, volume.session_id)) {
        _maybe_report_saas_progress(volume.reporter, volume.session_id, false, false,
                                    volume.generation);
    }
    return true;
}

// ---------------------------------------------------------------------------
// One file through the reader/writer pipeline

std::int64_t SyncEngine::_pipelined_sftp_download_file(
    ssh::Sftp& sftp, const std::string& remote_path, const fs::path& local_path,
    std::int64_t expected_size, std::int64_t file_base, std::int64_t total_bytes,
    const ReporterPtr& reporter, const std::string& session_id, std::int64_t generation,
    std::int64_t remote_mtime, platform::StagedBatch* batch) {
    const auto progress = _make_transfer_progress_reporter(expected_size, file_base, total_bytes,
                                                           reporter, session_id, generation);
    ssh::ReaderOptions options;
    options.chunk_size =
        static_cast<std::size_t>(std::max<std::int64_t>(_state->_options.transfer_chunk_bytes, 1));

    // Nothing appears at local_path until the whole file is on disk.
    auto local = std::make_unique<platform::StagedFile>(local_path, _state->_options.flush_to_disk);
    ChunkQueue queue(SFTP_PIPELINE_QUEUE_SIZE);
    std::exception_ptr read_failure;
    std::thread reader([&] {
        read_remote_file(sftp, remote_path, expected_size, options, _state->_stop_event, queue,
                         read_failure);
    });

    std::int64_t written = 0;
    std::exception_ptr write_failure;
    try {
        while (auto chunk = queue.pop()) {
            local->write(chunk->data(), chunk->size());
            written += static_cast<std::int64_t>(chunk->size());
            progress(written);
            queue.recycle(std::move(*chunk));
        }
    } catch (...) {
        write_failure = std::current_exception();
        queue.abandon();
    }
    reader.join();

    // The writer's failure is the cause when both failed: the reader then
    // only noticed that nobody takes its chunks any more.
    if (write_failure) std::rethrow_exception(write_failure);
    if (read_failure) std::rethrow_exception(read_failure);
    if (written != expected_size) {
        throw RuntimeError(fmt::format("Size mismatch for {}: expected {} bytes, received {}.",
                                       remote_path, expected_size, written));
    }
    _apply_remote_mtime(local->temp_path(), remote_mtime);
    if (batch) {
        batch->add(std::move(local));
    } else {
        local->commit();
    }
    return written;
}

}  // namespace tavrel
