#include "core/sftp/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/ssh/ssh_errors.hpp"

namespace tavrel::sftp {

namespace {

// Received bytes are parsed in place; room for four whole replies of the
// largest kind lets one system call take in several.
constexpr std::size_t RECEIVE_BUFFER_BYTES = 4 * MAX_PACKET_BYTES;
constexpr std::size_t RECEIVE_ROOM_WANTED = MAX_PACKET_BYTES + 4;
// Without limits@openssh.com the draft only promises packets of about 34000
// bytes.
constexpr std::uint32_t UNNEGOTIATED_REQUEST_BYTES = 32 * 1024;
constexpr auto POLL_SLICE = std::chrono::milliseconds(200);

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_stopped() {
    throw ssh::NetworkError(std::errc::operation_canceled, "SFTP read stopped");
}

// A reply whose id names no request waiting for one: unknown, or answered
// before.
[[noreturn]] void throw_unasked(std::uint32_t id) {
    throw ProtocolError(fmt::format("a reply to request {}, which awaits none", id));
}

std::string refusal_text(const Status& status, const std::string& path) {
    const std::string reason =
        status.message.empty() ? std::string(status_text(status.code)) : status.message;
    return fmt::format("SFTP server: {}: {}", reason, path);
}

}  // namespace

struct Client::File {
    RemoteFile remote;
    std::optional<std::string> handle;
    std::uint64_t end;               // end of the file as far as known
    std::uint64_t next_offset = 0;   // first byte not yet asked for
    std::uint64_t delivered = 0;     // end of the bytes handed to the sink, in order
    std::uint64_t received_end = 0;  // end of the furthest data received
    unsigned reads = 0;              // read requests in flight
    bool probe_in_flight = false;    // a read at the end, to confirm it
    bool end_confirmed = false;      // the server said "end of file" at `end`
    // Left by short replies, by offset: the lowest is always asked first.
    std::map<std::uint64_t, std::uint32_t> gaps;
    std::map<std::uint64_t, std::vector<char>> held;  // arrived ahead of a gap
    std::optional<Status> refusal;

    // A file read from an offset past its listed size is asked there: the
    // server's answer tells whether it has grown to it.
    explicit File(RemoteFile file)
        : remote(std::move(file)),
          end(std::max(remote.size, remote.offset)),
          next_offset(remote.offset),
          delivered(remote.offset),
          received_end(remote.offset) {}
};

struct Client::Pending {
    enum Kind { Open, Read, Close } kind;
    File* file = nullptr;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool probe = false;
};

Channel::Moved ChildChannel::exchange(std::span<const char> out, std::span<char> in,
                                      std::chrono::milliseconds timeout) {
    const auto moved = _child->exchange(out, in, timeout);
    return {moved.written, moved.read, moved.output_ended};
}

std::string ChildChannel::last_words() {
    _child->collect_error_output(std::chrono::seconds(2));
    _child->wait_for(std::chrono::seconds(1));
    return _child->error_output();
}

Client::Client(std::unique_ptr<platform::ChildProcess> child, ClientOptions options)
    : Client(std::make_unique<ChildChannel>(std::move(child)), options) {
    _child_channel = static_cast<ChildChannel*>(_channel.get());
}

Client::Client(std::unique_ptr<Channel> channel, ClientOptions options)
    : _channel(std::move(channel)), _options(options), _in(RECEIVE_BUFFER_BYTES) {
    _options.max_requests = std::max(1u, _options.max_requests);
    _options.max_open_files = std::max(1u, _options.max_open_files);
    _options.request_size =
        std::clamp<std::uint32_t>(_options.request_size, 1, MAX_PACKET_BYTES - 1024);
}

Client::~Client() = default;

// ---------------------------------------------------------------------------
// Moving bytes

void Client::_pump(std::stop_token& stop, std::chrono::milliseconds wait) {
    if (stop.stop_requested()) throw_stopped();
    if (_in_begin == _in_end) {
        _in_begin = _in_end = 0;
    } else if (_in.size() - _in_end < RECEIVE_ROOM_WANTED) {
        std::memmove(_in.data(), _in.data() + _in_begin, _in_end - _in_begin);
        _in_end -= _in_begin;
        _in_begin = 0;
    }
    const std::span<const char> out(_out.data() + _out_begin, _out.size() - _out_begin);
    const std::span<char> in(_in.data() + _in_end, _in.size() - _in_end);
    const auto moved = _channel->exchange(out, in, wait);
    _out_begin += moved.written;
    if (_out_begin == _out.size()) {
        _out.clear();
        _out_begin = 0;
    }
    if (moved.read > 0) {
        _in_end += moved.read;
        _last_received = Clock::now();
    }
    if (moved.output_ended) {
        if (stop.stop_requested()) throw_stopped();
        // A shell that printed and then ended says more than "closed".
        if (_awaiting_version) _check_version_start();
        _channel_closed(_step);
    }
}

void Client::_check_version_start() const {
    const std::span<const char> waiting(_in.data() + _in_begin, _in_end - _in_begin);
    if (cannot_begin_version(waiting))
        throw ProtocolError::text_before_stream({waiting.data(), waiting.size()});
}

std::optional<std::span<const char>> Client::_take_packet() {
    const std::span<const char> waiting(_in.data() + _in_begin, _in_end - _in_begin);
    const auto size = packet_size(waiting);
    if (!size || *size > waiting.size()) return std::nullopt;
    _in_begin += *size;
    return waiting.first(*size);
}

void Client::_channel_closed(const char* step) {
    std::string last_words = _channel->last_words();
    throw ChannelClosed(fmt::format("SSH connection closed while {}", step), std::move(last_words));
}

void Client::_check_stall(bool owed) {
    if (!owed || Clock::now() - _last_received < _options.stall_limit) return;
    throw ssh::NetworkError(std::errc::timed_out, ssh::no_progress_message(_options.stall_limit));
}

Reply Client::_wait_reply(std::uint32_t id, std::stop_token& stop) {
    _last_received = Clock::now();
    while (true) {
        if (const auto packet = _take_packet()) {
            const Reply reply = decode_reply(*packet);
            if (reply.id != id) throw_unasked(reply.id);
            return reply;
        }
        _pump(stop, POLL_SLICE);
        _check_stall(true);
    }
}

// ---------------------------------------------------------------------------
// Start and single requests

void Client::start(std::stop_token stop) {
    std::stop_callback end_child(stop, [this] { _channel->kill(); });
    _step = "logging in";
    _out += encode_init();
    const auto deadline = Clock::now() + _options.start_limit;
    std::optional<std::span<const char>> packet;
    _awaiting_version = true;
    while (true) {
        _check_version_start();
        if ((packet = _take_packet())) break;
        if (Clock::now() >= deadline)
            throw ssh::NetworkError(std::errc::timed_out,
                                    "no answer from the station's SFTP server in time");
        _pump(stop, POLL_SLICE);
    }
    _awaiting_version = false;
    _version = decode_version(*packet);
    if (_version.version < PROTOCOL_VERSION)
        throw ProtocolError(fmt::format("SFTP server speaks version {}", _version.version));

    _step = "asking the server's limits";
    if (_version.extensions.count(std::string(LIMITS_EXTENSION))) {
        const std::uint32_t id = _next_id();
        _out += encode_extended(id, LIMITS_EXTENSION);
        const Reply reply = _wait_reply(id, stop);
        if (reply.type == FXP_EXTENDED_REPLY) _limits = limits_of(reply);
    }
    if (_limits && _limits->max_read_length > 0) {
        _options.request_size = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(_options.request_size, _limits->max_read_length));
    } else {
        _options.request_size = std::min(_options.request_size, UNNEGOTIATED_REQUEST_BYTES);
    }
    if (_limits && _limits->max_open_handles > 0) {
        _options.max_open_files = static_cast<unsigned>(
            std::min<std::uint64_t>(_options.max_open_files, _limits->max_open_handles));
    }
    _step = "reading";
}

Reply Client::_single_request(const std::string& request, std::uint32_t id, const std::string& path,
                              std::stop_token& stop) {
    std::stop_callback end_child(stop, [this] { _channel->kill(); });
    _out += request;
    const Reply reply = _wait_reply(id, stop);
    if (reply.type == FXP_STATUS) {
        const Status status = status_of(reply);
        throw ssh::SftpError(static_cast<int>(status.code), refusal_text(status, path));
    }
    return reply;
}

std::string Client::realpath(const std::string& path, std::stop_token stop) {
    const std::uint32_t id = _next_id();
    return first_name_of(_single_request(encode_realpath(id, path), id, path, stop));
}

FileAttributes Client::stat(const std::string& path, std::stop_token stop) {
    const std::uint32_t id = _next_id();
    return attributes_of(_single_request(encode_stat(id, path), id, path, stop));
}

// ---------------------------------------------------------------------------
// Reading files

void Client::read_files(Receiver& sink, std::stop_token stop) {
    std::stop_callback end_child(stop, [this] { _channel->kill(); });
    _files.clear();
    _pending.clear();
    _reads_in_flight = 0;
    _bytes_asked = 0;
    _held = 0;
    _source_done = false;
    _source_waiting = false;
    _last_received = Clock::now();

    // Time spent in the receiver (its plans, the local disk) is no silence of
    // the station: the stall clock moves on by it.
    const auto in_receiver = [this](Clock::time_point began) {
        _last_received += Clock::now() - began;
    };
    while (true) {
        const auto planning = Clock::now();
        _open_ahead(sink);
        _request_reads();
        in_receiver(planning);
        if (_files.empty() && _source_done) break;
        _pump(stop, POLL_SLICE);
        const auto handling = Clock::now();
        while (const auto packet = _take_packet()) {
            _handle_reply(decode_reply(*packet), sink);
            _finish_front(sink);
        }
        in_receiver(handling);
        // An unfinished file is owed whether or not a request is on its
        // way: a server that stopped answering sooner must not hold us here.
        _check_stall(!_files.empty() || !_pending.empty());
    }
    // The last files' handles are being closed; wait for that, so that the
    // next exchange starts clean.
    while (!_pending.empty()) {
        _pump(stop, POLL_SLICE);
        while (const auto packet = _take_packet()) _handle_reply(decode_reply(*packet), sink);
        _check_stall(true);
    }
}

void Client::_open_ahead(Receiver& sink) {
    while (!_source_done && !_source_waiting && _files.size() < _options.max_open_files) {
        auto next = sink.next_file();
        if (next.later) {
            if (_files.empty())
                throw std::logic_error("SFTP reader told to wait with no file in flight");
            _source_waiting = true;
            return;
        }
        if (!next.file) {
            _source_done = true;
            return;
        }
        _files.push_back(std::make_unique<File>(std::move(*next.file)));
        const std::uint32_t id = _next_id();
        _out += encode_open(id, _files.back()->remote.path);
        _pending[id] = {Pending::Open, _files.back().get()};
    }
}

void Client::_request_reads() {
    const std::uint32_t size = _options.request_size;
    const auto send = [&](File& file, std::uint64_t offset, std::uint32_t length, bool probe) {
        const std::uint32_t id = _next_id();
        append_read(_out, id, *file.handle, offset, length);
        _pending[id] = {Pending::Read, &file, offset, length, probe};
        ++_reads_in_flight;
        _bytes_asked += length;
        ++file.reads;
        if (probe) file.probe_in_flight = true;
    };
    for (auto& owned : _files) {
        File& file = *owned;
        if (!file.handle || file.refusal) continue;
        while (_reads_in_flight < _options.max_requests) {
            if (!file.gaps.empty()) {
                const auto [offset, length] = *file.gaps.begin();
                if (!_window_allows(file, length)) return;
                file.gaps.erase(file.gaps.begin());
                send(file, offset, length, false);
            } else if (file.next_offset < file.end) {
                const auto length = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(size, file.end - file.next_offset));
                if (!_window_allows(file, length)) return;
                send(file, file.next_offset, length, false);
                file.next_offset += length;
            } else if (!file.end_confirmed && !file.probe_in_flight) {
                // A file may have grown since it was listed: read on until
                // the server says where it ends.
                if (!_window_allows(file, size)) return;
                send(file, file.next_offset, size, true);
            } else {
                break;
            }
        }
        if (_reads_in_flight >= _options.max_requests) return;
    }
}

bool Client::_window_allows(const File& file, std::uint32_t length) const {
    // The file being delivered may always ask once nothing of it is on its
    // way, or data held for the files behind it could starve it for good.
    // Its lowest missing byte is then what it asks for, which is delivered
    // on arrival and never held: the window is exceeded by one read at most.
    if (&file == _files.front().get() && file.reads == 0) return true;
    return _bytes_asked + _held + length <= window_bytes();
}

void Client::_hold(File& file, std::uint64_t offset, std::span<const char> bytes) {
    const auto [at, added] = file.held.try_emplace(offset, bytes.begin(), bytes.end());
    if (!added) return;
    _held += bytes.size();
    _peak_held = std::max(_peak_held, _held);
}

void Client::_handle_reply(const Reply& reply, Receiver& sink) {
    const auto found = _pending.find(reply.id);
    if (found == _pending.end()) throw_unasked(reply.id);
    const Pending request = found->second;
    _pending.erase(found);
    if (request.kind == Pending::Close) {
        // Whatever it says, the file was read to its end.
        status_of(reply);
        return;
    }

    File& file = *request.file;
    if (request.kind == Pending::Open) {
        if (reply.type == FXP_HANDLE) {
            file.handle = handle_of(reply);
        } else {
            file.refusal = status_of(reply);
        }
        return;
    }

    --_reads_in_flight;
    --file.reads;
    _bytes_asked -= request.length;
    if (request.probe) file.probe_in_flight = false;
    if (reply.type != FXP_DATA) {
        const Status status = status_of(reply);
        if (status.code != FX_EOF) {
            file.refusal = status;
            return;
        }
        if (request.offset < file.received_end)
            throw ProtocolError(fmt::format("end of file at byte {} of {} after data up to byte {}",
                                            request.offset, file.remote.path, file.received_end));
        // End of file here: it ends at this offset, if not before.
        file.end = std::min(file.end, request.offset);
        file.next_offset = std::min(file.next_offset, file.end);
        file.end_confirmed = true;
        std::erase_if(file.gaps, [&](const auto& gap) { return gap.first >= file.end; });
        return;
    }

    const std::size_t got = reply.body.size();
    if (got == 0 || got > request.length)
        throw ProtocolError(fmt::format("{} bytes for a read of {}", got, request.length));
    const std::uint64_t reached = request.offset + got;
    if (file.end_confirmed && reached > file.end)
        throw ProtocolError(fmt::format("data up to byte {} of {} past its end at byte {}", reached,
                                        file.remote.path, file.end));
    file.received_end = std::max(file.received_end, reached);
    if (request.probe) {
        // The file grew: its known end moves past what the probe brought.
        file.end = std::max(file.end, reached);
        file.next_offset = std::max(file.next_offset, file.end);
    } else if (got < request.length && reached < file.end) {
        // A short reply is no end of file: ask again for the rest.
        file.gaps.emplace(reached, request.length - static_cast<std::uint32_t>(got));
    }
    if (&file == _files.front().get() && request.offset == file.delivered) {
        sink.data(reply.body.data(), got);
        file.delivered = reached;
        _deliver(file, sink);
    } else if (request.offset >= file.delivered) {
        _hold(file, request.offset, reply.body);
    }
}

void Client::_deliver(File& file, Receiver& sink) {
    for (auto next = file.held.begin(); next != file.held.end() && next->first <= file.delivered;
         next = file.held.erase(next)) {
        _held -= next->second.size();
        const std::uint64_t reached = next->first + next->second.size();
        if (reached <= file.delivered) continue;
        const std::size_t skip = static_cast<std::size_t>(file.delivered - next->first);
        sink.data(next->second.data() + skip, next->second.size() - skip);
        file.delivered = reached;
    }
}

void Client::_finish_front(Receiver& sink) {
    while (!_files.empty()) {
        File& file = *_files.front();
        if (file.refusal)
            throw ssh::SftpError(static_cast<int>(file.refusal->code),
                                 refusal_text(*file.refusal, file.remote.path));
        _deliver(file, sink);
        const bool done = file.handle && file.end_confirmed && file.reads == 0 &&
                          file.gaps.empty() && file.delivered >= file.end;
        if (!done) return;
        sink.file_done(file.delivered);
        const std::uint32_t id = _next_id();
        _out += encode_close(id, *file.handle);
        _pending[id] = {Pending::Close};
        for (const auto& [offset, bytes] : file.held) _held -= bytes.size();
        _files.pop_front();
        _source_waiting = false;
    }
}

}  // namespace tavrel::sftp
