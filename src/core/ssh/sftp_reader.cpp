#include "core/ssh/sftp_reader.hpp"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/ssh/library.hpp"
#include "core/ssh/ssh_errors.hpp"

namespace tavrel::ssh {

SftpReader::SftpReader(SftpFile& file, std::optional<std::uint64_t> known_size,
                       ReaderOptions options, std::stop_token stop)
    : SftpReader(file, known_size, options, StopCheck{}) {
    _stop = std::move(stop);
}

SftpReader::SftpReader(SftpFile& file, std::optional<std::uint64_t> known_size,
                       ReaderOptions options, StopCheck should_stop)
    : _file(file), _options(options), _should_stop(std::move(should_stop)) {
    init_thread_logging();
    _size = known_size ? *known_size : _file.stat().size;
    _options.max_in_flight = std::max(1u, _options.max_in_flight);
    _options.chunk_size = std::max<std::size_t>(_options.chunk_size, 1);
    const std::uint32_t wanted = _size <= _options.small_file_limit
                                     ? _options.small_file_request_size
                                     : _options.request_size;
    // A reply must always fit into one chunk.
    _request_size = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(wanted, 1, std::min<std::size_t>(_options.chunk_size, UINT32_MAX)));
}

SftpReader::~SftpReader() { _drain(); }

void SftpReader::start_at(std::uint64_t offset) {
    if (!_pending.empty() || _delivered != _start || _end_confirmed)
        throw std::logic_error("SFTP read moved to an offset after it began");
    _start = _next_offset = _delivered = offset;
    // An offset past the known end is asked at once: the probe there tells
    // whether the file has grown to it.
    _size = std::max(_size, offset);
}

bool SftpReader::_finished() const {
    return _end_confirmed && _pending.empty() && _delivered >= _size;
}

bool SftpReader::_stop_requested() const {
    return _stop.stop_requested() || (_should_stop && _should_stop());
}

void SftpReader::_send(std::uint64_t offset, std::uint32_t length, bool probe) {
    const auto wait = _file.sftp().session()._wait();
    sftp_seek64(_file.handle(), offset);
    const int id = sftp_async_read_begin(_file.handle(), length);
    if (id < 0) {
        _broken = true;
        _file.sftp().raise_failure();
    }
    _pending.push_back({static_cast<std::uint32_t>(id), offset, length, probe});
}

void SftpReader::_fill_pipeline() {
    // Asking the size while replies are queued would read them out of order.
    if (_resize_pending && _pending.empty()) {
        _size = std::max(_size, _file.stat().size);
        _resize_pending = false;
    }
    while (_pending.size() < _options.max_in_flight) {
        if (_next_offset < _size) {
            const auto length = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(_request_size, _size - _next_offset));
            _send(_next_offset, length);
            _next_offset += length;
        } else if (!_end_confirmed && !_probe_in_flight && !_resize_pending) {
            _send(_size, _request_size, true);
            _probe_in_flight = true;
        } else {
            return;
        }
    }
}

// Collects the oldest request (the next reply the server sends) into `into`,
// which has room for its length.
std::uint32_t SftpReader::_collect(char* into) {
    const Request request = _pending.front();
    _pending.pop_front();
    // Seeking also clears the library's end-of-file mark, which would make it
    // return without collecting the reply.
    sftp_seek64(_file.handle(), request.offset);
    const Session& session = _file.sftp().session();
    const auto wait = session._wait();
    const int n = sftp_async_read(_file.handle(), into, request.length, request.id);
    if (n >= 0) session._progress();
    if (n < 0) {
        _broken = true;
        _file.sftp().raise_failure();
    }
    return static_cast<std::uint32_t>(n);
}

// Takes in one reply; returns the bytes it delivered in place.
std::size_t SftpReader::_accept(const Request& request, const char* data, std::uint32_t got,
                                bool in_place) {
    if (request.probe) _probe_in_flight = false;
    if (got == 0) {
        // End of file here: at the known end, or earlier when it has shrunk.
        if (request.offset <= _size) {
            _size = request.offset;
            _end_confirmed = true;
            _held.erase(_held.lower_bound(_size), _held.end());
        }
        return 0;
    }
    if (request.offset > _size) return 0;  // beyond an end met before
    if (request.offset == _size) {
        // Grown since it was listed; its new size is asked once the
        // requests in flight are in.
        _size = request.offset + got;
        _next_offset = std::max(_next_offset, _size);
        _end_confirmed = false;
        _resize_pending = true;
    }
    const std::uint64_t end = std::min<std::uint64_t>(request.offset + got, _size);
    if (got < request.length && end < _size) {
        _send(end, static_cast<std::uint32_t>(
                       std::min<std::uint64_t>(request.offset + request.length, _size) - end));
    }
    const auto kept = static_cast<std::size_t>(end - request.offset);
    if (in_place) {
        _delivered += kept;
        return kept;
    }
    _held[request.offset].assign(data, data + kept);
    return 0;
}

std::size_t SftpReader::_deliver_held(char* into, std::size_t room) {
    std::size_t placed = 0;
    while (room > 0 && !_held.empty() && _held.begin()->first == _delivered) {
        auto node = _held.extract(_held.begin());
        const std::vector<char>& bytes = node.mapped();
        const std::size_t take = std::min(room, bytes.size());
        std::memcpy(into + placed, bytes.data(), take);
        placed += take;
        room -= take;
        _delivered += take;
        if (take < bytes.size())
            _held.emplace(_delivered, std::vector<char>(bytes.begin() + take, bytes.end()));
    }
    return placed;
}

bool SftpReader::next_chunk(std::vector<char>& chunk) {
    if (!_stop.stop_possible()) return _fill_chunk(chunk);
    // A reply from a silent station never comes: only ending the
    // connection frees the wait.
    const auto session = _file.sftp().session().abort_handle();
    std::stop_callback abort_on_stop(_stop, [session] { session->abort(); });
    try {
        return _fill_chunk(chunk);
    } catch (const NetworkError&) {
        if (!_stop.stop_requested()) throw;
        _broken = true;
        throw NetworkError(std::errc::operation_canceled, "SFTP read stopped");
    }
}

bool SftpReader::_fill_chunk(std::vector<char>& chunk) {
    // Only as large as the rest of the file (and a probe) needs: growing a
    // vector zero-fills, and a 16 MiB fill per small file costs more than
    // reading it.
    const std::uint64_t rest = _size > _delivered ? _size - _delivered : 0;
    chunk.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(_options.chunk_size, rest + _request_size)));
    std::size_t filled = 0;
    while (filled < chunk.size()) {
        filled += _deliver_held(chunk.data() + filled, chunk.size() - filled);
        if (filled == chunk.size() || _finished()) break;
        if (_stop_requested())
            throw NetworkError(std::errc::operation_canceled, "SFTP read stopped");
        _fill_pipeline();
        if (_pending.empty())
            throw Error(fmt::format("SFTP read of {} lost track of its requests", _file.path()));
        const Request request = _pending.front();
        // The usual case: the reply lands straight in the chunk.
        const bool in_place =
            request.offset == _delivered && request.length <= chunk.size() - filled;
        if (!in_place) _scratch.resize(request.length);
        char* into = in_place ? chunk.data() + filled : _scratch.data();
        const std::uint32_t got = _collect(into);
        filled += _accept(request, into, got, in_place);
    }
    chunk.resize(filled);
    return filled > 0;
}

std::vector<char> SftpReader::next_chunk() {
    std::vector<char> chunk;
    next_chunk(chunk);
    return chunk;
}

std::uint64_t SftpReader::read_all(
    const std::function<void(const char* data, std::size_t size)>& sink) {
    std::vector<char> chunk;
    while (next_chunk(chunk)) sink(chunk.data(), chunk.size());
    return bytes_read();
}

void SftpReader::_drain() noexcept {
    if (_broken) return;
    const Session& session = _file.sftp().session();
    while (!_pending.empty() && session.is_connected()) {
        _scratch.resize(_pending.front().length);
        try {
            _collect(_scratch.data());
        } catch (...) {
            break;
        }
    }
    _pending.clear();
}

}  // namespace tavrel::ssh
