/*
 * Accepts loopback connections that each ask for one ssh run, starts the real ssh here and carries
 * its streams over the socket. The acceptor thread gives every connection a thread of its own,
 * which reads the request, starts ssh, and then shuttles input frames one way and output frames
 * the other. A finished run ends with an 'R' frame holding the error output and an 'X' frame
 * holding the exit code. _mutex guards the list of runs and the list of session threads, which
 * several threads touch. Stopping works through stop tokens, tested between short waits.
 */
#include "support/ssh_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/platform/child_process.hpp"

namespace tavrel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ssh itself exits with 255 when it fails, so the relay uses the same number when it has no status
// to pass on.
constexpr int SSH_FAILURE_STATUS = 255;

// Waits until `fd` can be read, a stop is asked or `timeout` passes.
bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    // A hang-up or error counts as readable too, so the recv that follows can still fail; an
    // interrupted poll counts as not readable.
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

// Fills all `size` bytes or returns false, on a stop, an error or the peer closing. Waiting at
// most 100 ms at a time lets a silent peer hold up a stop only briefly.
bool receive_all(int fd, char* data, std::size_t size, std::stop_token stop) {
    while (size > 0) {
        if (stop.stop_requested()) return false;
        if (!readable(fd, 100ms)) continue;
        const auto got = ::recv(fd, data, size, 0);
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that would
        // end the process.
        const auto sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

std::optional<std::uint32_t> receive_length(int fd, std::stop_token stop) {
    std::array<unsigned char, 4> bytes{};
    if (!receive_all(fd, reinterpret_cast<char*>(bytes.data()), bytes.size(), stop))
        return std::nullopt;
    // The lowest byte comes first: 2C 01 00 00 is 0x012C, or 300. The top byte is widened before
    // the shift, as it could overflow an int.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::optional<std::string> receive_text(int fd, std::stop_token stop) {
    const auto length = receive_length(fd, stop);
    // Texts over 1 MiB are refused before any memory is set aside for them.
    if (!length || *length > (1u << 20)) return std::nullopt;
    std::string text(*length, '\0');
    if (!receive_all(fd, text.data(), text.size(), stop)) return std::nullopt;
    return text;
}

// A frame is one kind byte, the payload's length in four bytes, lowest first, and the payload. An
// 'O' frame of 300 bytes starts with 'O' 2C 01 00 00.
bool send_frame(int fd, char kind, std::string_view payload) {
    std::string frame(1, kind);
    for (int shift = 0; shift < 32; shift += 8)
        frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    frame += payload;
    return send_all(fd, frame.data(), frame.size());
}

// Inside single quotes sh treats every character literally except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string quoted_for_sh(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Connection {
    int fd;
    ~Connection() { ::close(fd); }
};

}  // namespace

// Rewrites NUL, alone or after "=", to /dev/null and strips the drive Z: from paths.
// "File=Z:/tmp/a" becomes "File=/tmp/a".
std::string this_machine_argument(const std::string& windows_argument) {
    if (windows_argument == "NUL") return "/dev/null";
    std::string out = windows_argument;
    if (out.ends_with("=NUL")) out.replace(out.size() - 3, 3, "/dev/null");
    for (std::size_t at = 0; (at = out.find(":/", at)) != std::string::npos;) {
        const bool drive = at >= 1 && (out[at - 1] == 'Z' || out[at - 1] == 'z') &&
                           (at == 1 || out[at - 2] == '=' || out[at - 2] == '"');
        if (drive) {
            // Removing two characters leaves `at` just past the slash, where the search goes on.
            out.erase(at - 1, 2);
        } else {
            ++at;
        }
    }
    return out;
}

SshRelay::SshRelay() {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listener < 0) throw std::system_error(errno, std::generic_category(), "relay socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The port in `address` is 0, so the kernel picks a free one and getsockname reads it back.
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(_listener, 16) != 0 ||
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // close may overwrite errno, so the error is saved first.
        const int error = errno;
        ::close(_listener);
        throw std::system_error(error, std::generic_category(), "relay listen");
    }
    _port = ntohs(address.sin_port);
    // The thread starts last, when the listener and the port are ready for use.
    _acceptor = std::jthread([this](std::stop_token stop) { _accept(stop); });
}

SshRelay::~SshRelay() {
    // The acceptor must be gone first, so that no session can be added after the list is taken.
    _acceptor.request_stop();
    _acceptor.join();
    std::vector<std::jthread> sessions;
    {
        std::lock_guard lock(_mutex);
        // The threads are joined outside the lock: _serve takes _mutex to record its run, and
        // joining it while holding the lock could deadlock.
        sessions.swap(_sessions);
    }
    // Every session is told to stop before the first join, so they wind down side by side.
    for (auto& session : sessions) session.request_stop();
    sessions.clear();
    ::close(_listener);
}

std::vector<std::vector<std::string>> SshRelay::runs() const {
    std::lock_guard lock(_mutex);
    return _runs;
}

void SshRelay::_accept(std::stop_token stop) {
    int number = 0;
    while (!stop.stop_requested()) {
        if (!readable(_listener, 100ms)) continue;
        const int connection = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::lock_guard lock(_mutex);
        // Numbers count from 1 and belong to this thread alone; the session gets its own copy.
        // Ended threads stay in the list until the destructor joins them.
        _sessions.emplace_back(
            [this, connection, n = ++number](std::stop_token s) { _serve(connection, n, s); });
    }
}

void SshRelay::_serve(int fd, int number, std::stop_token stop) {
    // Closes the socket on every return below.
    const Connection connection{fd};
    char magic[4];
    // The request is "TSR1", the argument count, each argument, a password flag byte and the
    // password text, which is read even when the flag is 0.
    if (!receive_all(fd, magic, sizeof(magic), stop) || std::string_view(magic, 4) != "TSR1")
        return;
    const auto count = receive_length(fd, stop);
    if (!count || *count > 1000) return;
    std::vector<std::string> argv{"ssh"};
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto argument = receive_text(fd, stop);
        if (!argument) return;
        argv.push_back(this_machine_argument(*argument));
    }
    char has_password = 0;
    if (!receive_all(fd, &has_password, 1, stop)) return;
    const auto password = receive_text(fd, stop);
    if (!password) return;

    auto env = platform::current_environment();
    // Without the agent's socket, ssh cannot use keys from an agent of whoever runs the tests.
    env.erase("SSH_AUTH_SOCK");
    env["SSH_ASKPASS_REQUIRE"] = "never";
    if (has_password) {
        // The session number keeps the helper files of simultaneous sessions apart.
        const fs::path password_file = _helpers / ("pw-" + std::to_string(number));
        const fs::path askpass = _helpers / ("askpass-" + std::to_string(number) + ".sh");
        write_file(password_file, *password);
        fs::permissions(password_file, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        write_file(askpass, "#!/bin/sh\ncat " + quoted_for_sh(password_file.string()) + "\n");
        // ssh runs this script as a program, so it needs the execute bit.
        fs::permissions(askpass, fs::perms::owner_all, fs::perm_options::replace);
        env["SSH_ASKPASS"] = askpass.string();
        // "force" makes ssh ask the script even when a terminal is present.
        env["SSH_ASKPASS_REQUIRE"] = "force";
        ++_with_password;
    }
    {
        std::lock_guard lock(_mutex);
        // Recorded before the start, so a run whose ssh cannot be started is listed too.
        _runs.push_back(argv);
    }

    std::optional<platform::ChildProcess> ssh;
    try {
        ssh.emplace(argv, env, 0, platform::ChildProcess::Streams::Duplex);
    } catch (const std::system_error& e) {
        send_frame(fd, 'R', std::string("ssh relay: ") + e.what() + "\n");
        // The four bytes are 255, lowest first; the explicit size keeps the zero bytes, at which
        // the literal would otherwise end.
        send_frame(fd, 'X', std::string("\xff\0\0\0", 4));
        return;
    }
    ++_running;
    std::string input;
    bool input_ended = false;
    bool input_closed = false;
    bool stand_in_gone = false;
    std::vector<char> output(1 << 16);
    while (!stop.stop_requested()) {
        // Takes the frames already waiting without blocking, so that ssh's output is not held up.
        // After an 'E' frame the socket is not read again.
        while (!input_ended && readable(fd, 0ms)) {
            char kind = 0;
            std::optional<std::uint32_t> length;
            if (!receive_all(fd, &kind, 1, stop) || !(length = receive_length(fd, stop))) {
                stand_in_gone = true;
                break;
            }
            const auto at = input.size();
            input.resize(at + *length);
            if (!receive_all(fd, input.data() + at, *length, stop)) {
                stand_in_gone = true;
                break;
            }
            if (kind == 'E') input_ended = true;
        }
        // The stand-in was ended (a stop ends its job): so is its ssh.
        if (stand_in_gone) break;
        platform::ChildProcess::Exchange moved;
        try {
            moved = ssh->exchange(input, output, 5ms);
        } catch (const std::system_error&) {
            // When the exchange fails, the unsent input is dropped and counted as ended, so the
            // step below closes ssh's input.
            input.clear();
            input_ended = true;
        }
        input.erase(0, moved.written);
        // The end of input is passed on only after all buffered bytes have been written, and only
        // once.
        if (input_ended && input.empty() && !input_closed) {
            ssh->close_input();
            input_closed = true;
        }
        if (moved.read > 0 && !send_frame(fd, 'O', std::string_view(output.data(), moved.read))) {
            stand_in_gone = true;
            break;
        }
        // Tested after the send, so bytes that arrive together with the end are still passed on.
        if (moved.output_ended) break;
    }
    if (stand_in_gone || stop.stop_requested()) {
        // Nobody is left to receive a result, so ssh is ended and no 'R' or 'X' frame is sent.
        ssh->kill();
        ssh->wait_for(10s);
        --_running;
        return;
    }
    const auto status = ssh->wait_for(30s);
    if (!status) ssh->kill();
    ssh->collect_error_output(2s);
    send_frame(fd, 'R', ssh->error_output());
    // A missing status (ssh outlived the 30 seconds) and a negative one both become 255.
    const std::uint32_t code =
        status && *status >= 0 ? static_cast<std::uint32_t>(*status) : SSH_FAILURE_STATUS;
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(code >> shift));
    send_frame(fd, 'X', bytes);
    // The child object is destroyed before the count of running ones drops.
    ssh.reset();
    --_running;
}

}  // namespace tavrel::test
