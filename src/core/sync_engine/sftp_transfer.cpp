// Volume transfer over SSH: the volume's set-up, up to three attempts on a
// new connection each, the per-file plan, and the reader/writer pipeline that
// downloads one file over SFTP into the local writer.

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
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/exclusion_rules.hpp"
#include "core/sync_engine/sftp_transfer.hpp"
#include "core/sync_engine/station_commands.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using namespace engine_detail;

namespace {

// Re-key only after this many bytes (the SSH library keeps to what the
// negotiated cipher allows safely).
constexpr std::uint64_t TRANSPORT_REKEY_BYTES = 1ull << 40;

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
                      const ssh::ReaderOptions& options, const std::function<bool()>& stopped,
                      ChunkQueue& queue, std::exception_ptr& failure) {
    platform::set_current_thread_name("SftpReader");
    try {
        ssh::SftpFile file = sftp.open(remote_path);
        {
            ssh::SftpReader reader(file, static_cast<std::uint64_t>(expected_size), options,
                                   [&] { return stopped() || queue.abandoned(); });
            while (true) {
                if (stopped()) throw RuntimeError(std::string(SYNC_INTERRUPTED_TEXT));
                std::vector<char> chunk = queue.spare();
                if (!reader.next_chunk(chunk) || !queue.push(std::move(chunk))) break;
            }
        }
        file.close();
    } catch (...) {
        // A read that failed because of the stop is an interruption, whatever
        // the closed connection made of it.
        failure = stopped()
                      ? std::make_exception_ptr(RuntimeError(std::string(SYNC_INTERRUPTED_TEXT)))
                      : std::current_exception();
    }
    queue.finish();
}

}  // namespace

// ---------------------------------------------------------------------------
// The transfer

TransferOutcome SftpTransfer::run(VolumeJob& job, std::stop_token stop) {
    return _engine._sync_volume_sftp_transfer(job, std::move(stop));
}

// ---------------------------------------------------------------------------
// Transfer with retries

TransferOutcome SyncEngine::Impl::_sync_volume_sftp_transfer(VolumeJob& job, std::stop_token stop,
                                                             SftpAttempt run_attempt) {
    if (!run_attempt) {
        run_attempt = [this](VolumeJob& j, const std::stop_token& s) {
            return _run_sftp_attempt(j, s);
        };
    }
    // A stop aborts the connection of the running attempt.
    const std::stop_callback abort_on_stop(stop, [this] { _terminate_active_transfer(); });
    select_job_files(job);
    _update_job([&](JobProgress& progress) {
        progress.files_total = static_cast<std::int64_t>(job.files.size());
    });
    _state->_volume_total_bytes.store(job.total_bytes);
    _clear_transfer_log_buffer();

    const auto interrupt = [&] {
        _handle_transfer_interrupt(job.volume_name, job.reporter, job.session_id);
        return TransferOutcome::Interrupted;
    };
    // The attempt's failure, told to the operator; false when it was the
    // stop tearing the connection down.
    const auto note_failure = [&](const std::exception& error) {
        if (_stop_requested(stop) || _is_user_interrupt(error)) return false;
        job.last_error = error.what();
        _emit_log(fmt::format("SFTP error: {}", job.last_error));
        get_logger("sync_engine")
            .log_exception(LogLevel::Warning, "SFTP transfer failed", std::current_exception());
        return true;
    };

    for (int attempt = 1; attempt <= NETWORK_RETRY_ATTEMPTS; ++attempt) {
        if (_stop_requested(stop)) return interrupt();
        _emit_log(fmt::format("SFTP attempt {}/{} for {}...", attempt, NETWORK_RETRY_ATTEMPTS,
                              job.volume_name));
        if (job.reporting()) {
            ProgressReport syncing;
            syncing.session_id = job.session_id;
            syncing.progress_percent = _state->_last_total_percent.load();
            SessionReports::send(job.reporter, syncing);
        }
        try {
            return run_attempt(job, stop) == AttemptEnd::Finished ? TransferOutcome::Finished
                                                                  : TransferOutcome::Interrupted;
        } catch (const ssh::AuthenticationError&) {
            if (_stop_requested(stop)) return interrupt();
            job.last_error = station::ssh_auth_failed_message(job.login.username, job.login.host);
            _emit_log(job.last_error);
            get_logger("sync_engine")
                .log_exception(LogLevel::Warning, "SFTP authentication failed",
                               std::current_exception());
        } catch (const std::exception& e) {
            // Every failure of an attempt is retried alike: a broken SFTP
            // stream or a local disk error is no reason to give up the card.
            if (!note_failure(e)) return interrupt();
        }

        if (attempt == NETWORK_RETRY_ATTEMPTS) {
            if (job.reporting()) {
                job.reporter->session_fail(
                    job.session_id, fmt::format("{} after {}/{} attempts", job.last_error, attempt,
                                                NETWORK_RETRY_ATTEMPTS));
            }
            job.session_id.clear();
        } else {
            _retry_pause();
        }
    }
    _emit_log(
        fmt::format("Error: Sync failed for {}. Reason: {}", job.volume_name, job.last_error));
    _invalidate_saas_progress_reports();
    return TransferOutcome::Failed;
}

void SyncEngine::Impl::_tune_sshlib_transport(ssh::ConnectOptions& transport) {
    // libssh sizes channel windows and packets itself and offers no packet
    // count for re-keying; the byte limit is all that can be chosen.
    transport.rekey_data_limit = TRANSPORT_REKEY_BYTES;
}

SyncEngine::Impl::AttemptEnd SyncEngine::Impl::_run_sftp_attempt(VolumeJob& job,
                                                                 const std::stop_token& stop) {
    const auto interrupt = [&] {
        _handle_transfer_interrupt(job.volume_name, job.reporter, job.session_id);
        return AttemptEnd::Interrupted;
    };

    // Files downloaded in full, on their way to their final names.
    LocalWriter writer(_state->_options.flush_to_disk, _copy_checks(stop));
    // The stop token aborts the connection whatever it waits in.
    auto client = std::make_shared<ssh::Session>(_known_hosts(), stop);
    std::shared_ptr<ssh::Sftp> sftp;
    // The registry lets go first, so that stop() never aborts a handle being
    // freed; the SFTP session goes before the connection it runs on. Files
    // complete before a failure or a stop keep what they cost.
    AtScopeEnd clean_up{[&] {
        _set_active_transfer();
        sftp.reset();
        client.reset();
        try {
            writer.commit();
        } catch (const std::exception& e) {
            get_logger("sync_engine")
                .warning(fmt::format("Finished downloads could not be kept: {}", e.what()));
        }
    }};
    _set_active_transfer(client);
    // A stop that came before the client was registered could not close it.
    if (_stop_requested(stop)) return interrupt();

    const ssh::RemoteAddress address = ssh::parse_remote_address(job.login.host);
    ssh::ConnectOptions options;
    options.host = address.host;
    options.port = address.port;
    options.user = job.login.username;
    options.password = job.login.password;
    options.connect_timeout = std::chrono::seconds(SSH_CONNECT_TIMEOUT_SEC);
    options.auth_timeout = std::chrono::seconds(SSH_CONNECT_TIMEOUT_SEC);
    options.no_progress_limit = _state->_options.no_progress_limit;
    _tune_sshlib_transport(options);
    client->connect(options);
    _set_active_transfer(client, client);
    sftp = std::make_shared<ssh::Sftp>(*client);
    _set_active_transfer(client, client, sftp);

    if (!job.start_sent) {
        _emit_saas_notify_event(job.reporter, job.session_id, "start", job.volume_name);
        job.start_sent = true;
    }

    job.bytes_done = 0;
    _update_job([](JobProgress& progress) {
        progress.files_done = 0;
        progress.current_file.clear();
    });
    job.outcomes.clear();
    for (const RemoteFileRecord* record : job.files) {
        if (_stop_requested(stop)) return interrupt();
        if (!_sftp_copy_file(job, *sftp, *record, writer, stop)) return AttemptEnd::Interrupted;
    }
    return _finish_sftp_attempt(job, writer, stop);
}

SyncEngine::Impl::AttemptEnd SyncEngine::Impl::_finish_sftp_attempt(VolumeJob& job,
                                                                    LocalWriter& writer,
                                                                    const std::stop_token& stop) {
    writer.commit();
    check_files_on_disk(job);
    // The volume's size is the card's bytes: taken before the manifest joins
    // the folder.
    const std::int64_t volume_bytes =
        job.bytes_done > 0 ? job.bytes_done : folder_size(job.local_dest);
    const std::vector<WrittenFile> written = writer.written();
    _seal_volume_manifest(job, &written, stop);

    _flush_transfer_logs(job.reporter, job.session_id, true);
    _finalize_volume_sync_success(job, volume_bytes);
    return AttemptEnd::Finished;
}

FilePlan SyncEngine::Impl::_plan_for_copy(VolumeJob& job, const RemoteFileRecord& record,
                                          LocalWriter& writer) {
    FilePlan plan;
    try {
        plan = _plan_file_sync(job, record);
        // Two remote names for one local path: the plan must see the first
        // file in place.
        if (writer.holds(plan.target)) {
            writer.commit();
            plan = _plan_file_sync(job, record);
        }
    } catch (const ValueError& e) {
        // Never a silent gap in a card that is then ejected.
        throw RuntimeError(e.what());
    }
    return plan;
}

std::size_t SyncEngine::Impl::_record_planned_file(VolumeJob& job, const RemoteFileRecord& record,
                                                   const FilePlan& plan) {
    const std::int64_t expected_size = std::max<std::int64_t>(record.size, 0);
    _record_transfer_log(job.reporter, job.session_id, job.volume_name, record.path,
                         resolved_path_text(plan.target), expected_size, plan.action);
    job.outcomes.push_back(FileOutcome{record.path, plan.target, plan.action, 0});
    if (plan.safe_named) {
        _emit_log(stored_as_line(card_relative_path(job, record), display_path(job, plan.target)));
    }
    return job.outcomes.size() - 1;
}

void SyncEngine::Impl::_announce_copy(const VolumeJob& job, const FilePlan& plan) {
    const std::string display_name = display_path(job, plan.target);
    _update_job([&](JobProgress& progress) { progress.current_file = display_name; });
    _emit_log(plan.action == TransferAction::RenameCopy
                  ? fmt::format("Renaming and copying {}...", display_name)
                  : fmt::format("Transferring {}...", display_name));
}

void SyncEngine::Impl::_note_file_skipped(VolumeJob& job, std::int64_t size) {
    _update_job([](JobProgress& progress) { ++progress.files_done; });
    job.bytes_done += size;
    raise_to(_state->_sync_bytes_transferred, job.bytes_done);
    _emit_total_progress(static_cast<double>(job.bytes_done) /
                         static_cast<double>(job.total_bytes) * 100.0);
}

bool SyncEngine::Impl::_finish_copied_file(VolumeJob& job, LocalWriter& writer, FileSink&& sink,
                                           const FilePlan& plan,
                                           std::optional<std::int64_t> remote_size_now) {
    const std::int64_t written = sink.bytes_written();
    const std::int64_t listed = sink.expected_size();
    // A file that changed since the scan (a link listed with its own size, a
    // clip still growing) is taken as the read delivered it, unless the file
    // now holds more than arrived.
    const bool changed = writer.finish(std::move(sink), remote_size_now);
    if (changed) {
        _emit_log(fmt::format("{} changed size since the scan: copied {} bytes, listed {}.",
                              display_path(job, plan.target), written, listed));
    }
    return changed;
}

void SyncEngine::Impl::_note_file_copied(VolumeJob& job, std::int64_t written) {
    _update_job([](JobProgress& progress) { ++progress.files_done; });
    job.bytes_done += written;
    _emit_file_progress(100.0);
    if (job.reporting()) {
        _maybe_report_saas_progress(job.reporter, job.session_id, false, false, job.generation);
    }
}

bool SyncEngine::Impl::_sftp_copy_file(VolumeJob& job, ssh::Sftp& sftp,
                                       const RemoteFileRecord& record, LocalWriter& writer,
                                       const std::stop_token& stop) {
    const FilePlan plan = _plan_for_copy(job, record, writer);
    const std::size_t outcome = _record_planned_file(job, record, plan);
    if (plan.action == TransferAction::Skip) {
        _note_file_skipped(job, std::max<std::int64_t>(record.size, 0));
        return true;
    }
    _announce_copy(job, plan);
    try {
        FileSink sink =
            writer.open(plan.target, record.path, std::max<std::int64_t>(record.size, 0),
                        std::max<std::int64_t>(record.mtime, 0));
        _pipelined_sftp_download_file(job, sftp, sink, stop);
        job.outcomes[outcome].bytes_written = sink.bytes_written();
        std::optional<std::int64_t> size_now;
        if (sink.bytes_written() != sink.expected_size()) {
            size_now = static_cast<std::int64_t>(sftp.stat(record.path).size);
        }
        _finish_copied_file(job, writer, std::move(sink), plan, size_now);
    } catch (const std::exception& e) {
        if (!_stop_requested(stop) && !_is_user_interrupt(e)) throw;
        _handle_transfer_interrupt(job.volume_name, job.reporter, job.session_id);
        return false;
    }
    _note_file_copied(job, job.outcomes[outcome].bytes_written);
    return true;
}

// ---------------------------------------------------------------------------
// One file through the reader/writer pipeline

void SyncEngine::Impl::_pipelined_sftp_download_file(VolumeJob& job, ssh::Sftp& sftp,
                                                     FileSink& sink, const std::stop_token& stop) {
    const auto progress =
        _make_transfer_progress_reporter(sink.expected_size(), job.bytes_done, job.total_bytes,
                                         job.reporter, job.session_id, job.generation);
    ssh::ReaderOptions options;
    options.chunk_size =
        static_cast<std::size_t>(std::max<std::int64_t>(_state->_options.transfer_chunk_bytes, 1));

    ChunkQueue queue(SFTP_PIPELINE_QUEUE_SIZE);
    std::exception_ptr read_failure;
    const std::function<bool()> stopped = [this, &stop] { return _stop_requested(stop); };
    std::thread reader([&] {
        read_remote_file(sftp, sink.remote_path(), sink.expected_size(), options, stopped, queue,
                         read_failure);
    });

    std::exception_ptr write_failure;
    try {
        while (auto chunk = queue.pop()) {
            sink.write(*chunk);
            progress(sink.bytes_written());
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
}

}  // namespace tavrel
