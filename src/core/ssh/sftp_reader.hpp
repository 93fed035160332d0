#pragma once

// Fast sequential reading of one remote file: many SFTP read requests stay in
// flight at once, and their replies are assembled, in file order, into chunks
// of up to 16 MiB. One request at a time is about three times slower.
//
// Traps of the SSH library (0.10) that shape this code:
// - Collecting a reply first reads one more packet from the server, then
//   looks in the queue. So replies are collected strictly in the order the
//   requests were sent (the order OpenSSH answers in); a reply that was
//   queued while waiting for a later one would never be collected.
// - A reply that is never collected stays queued in the SFTP session and
//   slows every later look-up. So requests stop at the known size, every
//   request sent is collected, and the single request past the end (the
//   probe that confirms it) is collected like the rest.
// - Request and collect share the file's offset, and a short reply moves it:
//   each request seeks to its own offset first.
// - A short reply means "ask again for the rest", not end of file.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/ssh/sftp.hpp"

namespace tavrel::ssh {

inline constexpr std::size_t SFTP_CHUNK_BYTES = 16 * 1024 * 1024;

struct ReaderOptions {
    std::uint32_t request_size = 64 * 1024;
    // Small files finish in fewer round trips with larger requests.
    std::uint32_t small_file_request_size = 128 * 1024;
    std::uint64_t small_file_limit = 1024 * 1024;
    unsigned max_in_flight = 64;
    std::size_t chunk_size = SFTP_CHUNK_BYTES;
};

class SftpReader {
public:
    // Called between requests; true makes the reader raise NetworkError
    // (operation_canceled) "SFTP read stopped".
    using StopCheck = std::function<bool()>;

    // `known_size`: the size the file was listed with (asked from the server
    // when absent). A file that has grown or shrunk since is still read to
    // its real end. A stop request on `stop` ends a read at once, even one
    // that waits on a silent station (by aborting the session), with
    // NetworkError (operation_canceled) "SFTP read stopped".
    explicit SftpReader(SftpFile& file, std::optional<std::uint64_t> known_size = std::nullopt,
                        ReaderOptions options = {}, std::stop_token stop = {});
    SftpReader(SftpFile& file, std::optional<std::uint64_t> known_size, ReaderOptions options,
               StopCheck should_stop);
    // Collects the requests still in flight when the connection is sound.
    ~SftpReader();
    SftpReader(const SftpReader&) = delete;
    SftpReader& operator=(const SftpReader&) = delete;

    // Reads from byte `offset` on rather than from the start, as a copy that
    // resumes after the bytes it already has. Only before the first chunk.
    // An offset at or past the file's real end reads nothing.
    void start_at(std::uint64_t offset);

    // Replaces `chunk` with the next bytes of the file (at most chunk_size);
    // false, with `chunk` empty, at the end. Reusing the same vector spares
    // allocations.
    bool next_chunk(std::vector<char>& chunk);
    // Raises like next_chunk.
    std::vector<char> next_chunk();
    // Reads to the end, handing over each chunk; returns the bytes read.
    std::uint64_t read_all(const std::function<void(const char* data, std::size_t size)>& sink);

    // The bytes handed over, from the offset the read started at.
    std::uint64_t bytes_read() const { return _delivered - _start; }

private:
    struct Request {
        std::uint32_t id;
        std::uint64_t offset;
        std::uint32_t length;
        bool probe;  // at the known end, to confirm it
    };
    bool _finished() const;
    void _fill_pipeline();
    void _send(std::uint64_t offset, std::uint32_t length, bool probe = false);
    std::uint32_t _collect(char* into);
    std::size_t _accept(const Request& request, const char* data, std::uint32_t got, bool in_place);
    std::size_t _deliver_held(char* into, std::size_t room);
    void _drain() noexcept;
    bool _fill_chunk(std::vector<char>& chunk);
    bool _stop_requested() const;

    SftpFile& _file;
    ReaderOptions _options;
    StopCheck _should_stop;
    std::stop_token _stop;
    std::uint32_t _request_size;
    std::uint64_t _size;             // end of the file as far as known
    std::uint64_t _start = 0;        // the offset the read started at
    std::uint64_t _next_offset = 0;  // first byte not yet asked for
    std::uint64_t _delivered = 0;    // bytes handed out, in order
    bool _end_confirmed = false;     // the server said "end of file" at _size
    bool _probe_in_flight = false;
    bool _resize_pending = false;  // grown: ask the new size once nothing is in flight
    bool _broken = false;          // a request failed: nothing more can be collected
    std::deque<Request> _pending;  // in the order sent
    std::map<std::uint64_t, std::vector<char>> _held;  // replies that arrived ahead of a gap
    std::vector<char> _scratch;
};

}  // namespace tavrel::ssh
