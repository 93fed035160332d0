// One attempt over the SSH library's SFTP on a new connection: each planned
// file downloaded through a reader/writer pipeline into the local writer.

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
// A resumed copy reads from `offset` on.
void read_remote_file(ssh::Sftp& sftp, const std::string& remote_path, std::int64_t expected_size,
                      std::uint64_t offset, const ssh::ReaderOptions& options,
                      const std::function<bool()>& stopped, ChunkQueue& queue,
                      std::exception_ptr& failure) {
    platform::set_current_thread_name("SftpReader");
    try {
        ssh::SftpFile file = sftp.open(remote_path);
        {
            ssh::SftpReader reader(file, static_cast<std::uint64_t>(expected_size), options,
                                   [&] { return stopped() || queue.abandoned(); });
            if (offset > 0) reader.start_at(offset);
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
// One attempt

TransferError sftp_failure(const std::exception& error, const SshSettings& login) {
    if (const auto* named = dynamic_cast<const TransferError*>(&error)) return *named;
    const TransferError::Kind kind = transfer_error_kind(error);
    if (kind == TransferError::Kind::LoginRefused) {
        get_logger("sync_engine")
            .warning(fmt::format("SFTP authentication failed: {}", error.what()));
        return TransferError(kind, station::ssh_auth_failed_message(login.username, login.host));
    }
    return TransferError(kind, error.what(), fmt::format("SFTP error: {}", error.what()));
}

TransferError SftpTransport::failure_of(const std::exception& error) const {
    return sftp_failure(error, _settings.login);
}

void SftpTransport::_tune_sshlib_transport(ssh::ConnectOptions& transport) {
    // libssh sizes channel windows and packets itself and offers no packet
    // count for re-keying; the byte limit is all that can be chosen.
    transport.rekey_data_limit = TRANSPORT_REKEY_BYTES;
}

void SftpTransport::run_attempt(std::span<const RemoteFileRecord* const> files, LocalWriter& writer,
                                ProgressSink& sink, std::stop_token stop) {
    if (stop.stop_requested()) return;
    // The stop token aborts the connection whatever it waits in. The SFTP
    // session goes before the connection it runs on.
    ssh::Session client(*_settings.known_hosts, stop);
    const ssh::RemoteAddress address = ssh::parse_remote_address(_settings.login.host);
    ssh::ConnectOptions options;
    options.host = address.host;
    options.port = address.port;
    options.user = _settings.login.username;
    options.password = _settings.login.password;
    options.connect_timeout = std::chrono::seconds(SSH_CONNECT_TIMEOUT_SEC);
    options.auth_timeout = std::chrono::seconds(SSH_CONNECT_TIMEOUT_SEC);
    options.no_progress_limit = _settings.no_progress_limit;
    _tune_sshlib_transport(options);
    client.connect(options);
    ssh::Sftp sftp(client);

    sink.attempt_started();
    for (const RemoteFileRecord* record : files) {
        if (stop.stop_requested()) return;
        copy_file_in_turn(
            *record, writer, sink,
            [&](FileSink& out) {
                _pipelined_sftp_download_file(sftp, out, sink, stop);
                std::optional<std::int64_t> size_now;
                if (out.bytes_written() != out.expected_size()) {
                    size_now = static_cast<std::int64_t>(sftp.stat(record->path).size);
                }
                return size_now;
            },
            [&] {
                const ssh::FileAttributes now = sftp.stat(record->path);
                return CardFile{record->path, static_cast<std::int64_t>(now.size), now.mtime};
            });
    }
}

// ---------------------------------------------------------------------------
// One file through the reader/writer pipeline

void SftpTransport::_pipelined_sftp_download_file(ssh::Sftp& sftp, FileSink& out,
                                                  ProgressSink& sink, const std::stop_token& stop) {
    const auto progress = sink.file_progress(out.expected_size());
    ssh::ReaderOptions options;
    options.chunk_size =
        static_cast<std::size_t>(std::max<std::int64_t>(_settings.transfer_chunk_bytes, 1));

    ChunkQueue queue(SFTP_PIPELINE_QUEUE_SIZE);
    std::exception_ptr read_failure;
    const std::function<bool()> stopped = [&stop] { return stop.stop_requested(); };
    std::thread reader([&] {
        read_remote_file(sftp, out.remote_path(), out.expected_size(),
                         static_cast<std::uint64_t>(out.bytes_written()), options, stopped, queue,
                         read_failure);
    });

    std::exception_ptr write_failure;
    try {
        while (auto chunk = queue.pop()) {
            out.write(*chunk);
            progress(out.bytes_written());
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
