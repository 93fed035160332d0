#pragma once

// An SFTP version 3 client over a child process's standard streams (the
// OpenSSH client started with `-s host sftp`, or sftp-server itself).
//
// Reading is pipelined across files: while one file streams, the next files
// are already opened and their first reads are on their way, so a card of
// small files does not pay a round trip per file. Bytes reach the caller in
// file order and, within a file, in offset order, whatever order the server
// answers in.
//
// One thread owns a Client. A stop (the std::stop_token) ends the child at
// once; while a file is unfinished or a request unanswered, a server that
// sends nothing for the stall limit ends the read with a time-out.
//
// The server is not trusted: replies it was not asked for, data past an end
// it confirmed, more data than asked and text before the stream are
// ProtocolErrors, and bytes that arrive ahead of a missing reply count
// against the request window, so that memory stays bounded by the window
// whatever the server sends or withholds.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/platform/child_process.hpp"
#include "core/sftp/protocol.hpp"
#include "core/ssh/watchdog.hpp"

namespace tavrel::sftp {

struct ClientOptions {
    // Largest read request; the server's max read length (limits@openssh.com)
    // lowers it. Without that extension the draft's safe 32 KiB is used.
    std::uint32_t request_size = 256 * 1024;
    // Read requests in flight at once, across files.
    unsigned max_requests = 64;
    // Files open at once (the one streaming and those opened ahead); the
    // server's open-handle limit lowers it.
    unsigned max_open_files = 32;
    // Time for the child to connect, log in and answer INIT.
    std::chrono::milliseconds start_limit{std::chrono::seconds(75)};
    // A server that owes replies and sends nothing this long has stalled.
    std::chrono::milliseconds stall_limit = ssh::NO_PROGRESS_LIMIT;
};

// The two streams the client speaks over: a child process's standard input
// and output in the product, a stand-in where a test feeds chosen bytes.
class Channel {
public:
    struct Moved {
        std::size_t written = 0;    // bytes of `out` taken
        std::size_t read = 0;       // bytes placed in `in`
        bool output_ended = false;  // nothing more will arrive
    };
    virtual ~Channel() = default;
    // Waits at most `timeout` until bytes can move either way, then moves
    // what it can without blocking.
    virtual Moved exchange(std::span<const char> out, std::span<char> in,
                           std::chrono::milliseconds timeout) = 0;
    // Ends the far side at once. Safe from any thread.
    virtual void kill() = 0;
    // Once the output ended: what the far side said about why (a child's
    // standard error), waiting briefly for the rest of it.
    virtual std::string last_words() = 0;
};

// The channel of a started child process.
class ChildChannel final : public Channel {
public:
    explicit ChildChannel(std::unique_ptr<platform::ChildProcess> child)
        : _child(std::move(child)) {}
    Moved exchange(std::span<const char> out, std::span<char> in,
                   std::chrono::milliseconds timeout) override;
    void kill() override { _child->kill(); }
    std::string last_words() override;
    platform::ChildProcess& child() { return *_child; }

private:
    std::unique_ptr<platform::ChildProcess> _child;
};

// The child's streams ended before the exchange did (the connection broke,
// the login failed, the child was killed). `what()` names the step; the
// child's standard error tells why.
class ChannelClosed : public std::runtime_error {
public:
    ChannelClosed(const std::string& what, std::string error_output)
        : std::runtime_error(what), _error_output(std::move(error_output)) {}
    const std::string& error_output() const { return _error_output; }

private:
    std::string _error_output;
};

struct RemoteFile {
    std::string path;
    std::uint64_t size = 0;  // as listed; the file is read to its real end
    // The first byte to read: a copy that resumes asks only for the rest.
    std::uint64_t offset = 0;
};

// What a Receiver names as the next file to read.
struct NextFile {
    std::optional<RemoteFile> file;  // nothing: no more files
    // Not yet: ask again once a file in flight has finished (say, when the
    // next file would be written where one of them goes). Only allowed
    // while files are in flight.
    bool later = false;

    static NextFile end() { return {}; }
    static NextFile wait() { return {std::nullopt, true}; }
};

// Where read_files() delivers. Its calls come from the reading thread; an
// exception thrown by any of them ends the read and passes on to the caller.
class Receiver {
public:
    virtual ~Receiver() = default;
    // The next file to read; asked as the reader has room for one, and no
    // more once the answer was the end.
    virtual NextFile next_file() = 0;
    // The next bytes of the current file: the first file given, until
    // file_done, then the next.
    virtual void data(const char* bytes, std::size_t size) = 0;
    // The current file ended at byte `total`: its size, counting the bytes
    // before its offset that were not asked for.
    virtual void file_done(std::uint64_t total) = 0;
};

class Client {
public:
    // Takes over a started child; start() speaks first.
    explicit Client(std::unique_ptr<platform::ChildProcess> child, ClientOptions options = {});
    explicit Client(std::unique_ptr<Channel> channel, ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // INIT/VERSION, then the server's limits when it offers them. Throws
    // ChannelClosed, ProtocolError, or ssh::NetworkError (timed out,
    // operation canceled by the stop).
    void start(std::stop_token stop);

    const Version& server_version() const { return _version; }
    std::optional<Limits> server_limits() const { return _limits; }
    std::uint32_t request_size() const { return _options.request_size; }
    // Bytes of read replies that may be asked for or held at once: the
    // request window.
    std::uint64_t window_bytes() const {
        return std::uint64_t{_options.max_requests} * _options.request_size;
    }
    // The most bytes of data held at once, waiting for an earlier reply.
    std::uint64_t peak_held_bytes() const { return _peak_held; }

    // Single requests, answered before they return. A status error of the
    // server is an ssh::SftpError.
    std::string realpath(const std::string& path, std::stop_token stop);
    FileAttributes stat(const std::string& path, std::stop_token stop);

    // Reads every file that `sink` names, in order. A file the server
    // refuses (missing, unreadable) is an ssh::SftpError once every file
    // before it has been delivered.
    void read_files(Receiver& sink, std::stop_token stop);

    // The child, for a client made from one.
    platform::ChildProcess& child() { return _child_channel->child(); }

private:
    struct File;
    struct Pending;

    std::uint32_t _next_id() { return _id++; }
    // Moves bytes both ways once; false when the child's output has ended.
    void _pump(std::stop_token& stop, std::chrono::milliseconds wait);
    // The next whole packet received, if any; it stays valid until the next
    // _pump or _take_packet.
    std::optional<std::span<const char>> _take_packet();
    Reply _wait_reply(std::uint32_t id, std::stop_token& stop);
    // Sends one request and waits for its answer; a status is an SftpError.
    Reply _single_request(const std::string& request, std::uint32_t id, const std::string& path,
                          std::stop_token& stop);
    [[noreturn]] void _channel_closed(const char* step);
    // Throws when the bytes received so far cannot begin the VERSION reply.
    void _check_version_start() const;
    void _check_stall(bool owed);

    // read_files' steps.
    void _open_ahead(Receiver& sink);
    void _request_reads();
    bool _window_allows(const File& file, std::uint32_t length) const;
    void _hold(File& file, std::uint64_t offset, std::span<const char> bytes);
    void _handle_reply(const Reply& reply, Receiver& sink);
    void _deliver(File& file, Receiver& sink);
    void _finish_front(Receiver& sink);

    std::unique_ptr<Channel> _channel;
    ChildChannel* _child_channel = nullptr;
    ClientOptions _options;
    Version _version;
    std::optional<Limits> _limits;
    std::uint32_t _id = 1;

    std::vector<char> _in;  // received bytes: [_in_begin, _in_end) not yet parsed
    std::size_t _in_begin = 0;
    std::size_t _in_end = 0;
    std::string _out;  // requests not yet taken by the child
    std::size_t _out_begin = 0;
    std::chrono::steady_clock::time_point _last_received;
    const char* _step = "reading";
    bool _awaiting_version = false;

    // read_files state.
    std::deque<std::unique_ptr<File>> _files;
    std::map<std::uint32_t, Pending> _pending;
    unsigned _reads_in_flight = 0;
    std::uint64_t _bytes_asked = 0;  // lengths of the reads in flight
    std::uint64_t _held = 0;         // bytes in the files' `held`
    std::uint64_t _peak_held = 0;
    bool _source_done = false;
    bool _source_waiting = false;  // the receiver said "later"
};

}  // namespace tavrel::sftp
