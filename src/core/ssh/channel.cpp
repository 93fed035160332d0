/*
 * Runs a remote command over a libssh channel and moves its streams. The calls go in order:
 * construct, open, exec, then either read_to_end or relay. Both of those hand _pump a sink for the
 * output; relay also gives it a local input descriptor. _pump alternates between sending, reading
 * both streams and a short wait, checking the session for an abort on each round. The channel
 * keeps a reference to its Session, which must outlive it.
 */
#include "core/ssh/channel.hpp"

#include <libssh/libssh.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>

#include "core/platform/stream_io.hpp"
#include "core/ssh/ssh_errors.hpp"

namespace tavrel::ssh {

namespace {

// Bounds each idle wait to 0.2 s, so the loop gets back to its abort check even when nothing
// arrives.
constexpr long WAIT_SLICE_USEC = 200'000;
// Caps one write so output gets its turn: with 64 KiB pending and an ample window, 32 KiB goes
// out, both streams are read, then the rest follows.
constexpr std::size_t RELAY_WRITE_MAX = 32 * 1024;

}  // namespace

Channel::Channel(Session& session) : _session(session) {
    _channel = ssh_channel_new(session.handle());
    if (!_channel) session.raise_failure();
}

Channel::~Channel() {
    const auto wait = _session._wait();
    // The close message is sent only while there is a connection to carry it; the channel is freed
    // in either case.
    if (ssh_channel_is_open(_channel) && _session.is_connected()) ssh_channel_close(_channel);
    ssh_channel_free(_channel);
}

void Channel::open(std::chrono::milliseconds timeout) {
    _session.set_timeout(timeout);
    const auto wait = _session._wait();
    const int rc = ssh_channel_open_session(_channel);
    if (rc == SSH_OK) return;
    // An abort can also surface as SSH_AGAIN, so it is ruled out before blaming the timeout.
    // Rounding up makes 1500 ms read as 2 seconds rather than 1.
    if (rc == SSH_AGAIN && !_session.aborted())
        throw Error(fmt::format("timed out opening an SSH channel after {} seconds",
                                std::chrono::ceil<std::chrono::seconds>(timeout).count()));
    _session.raise_failure();
}

void Channel::exec(const std::string& command) {
    const auto wait = _session._wait();
    if (ssh_channel_request_exec(_channel, command.c_str()) != SSH_OK) _session.raise_failure();
}

CommandResult Channel::read_to_end() {
    CommandResult result;
    result.exit_status = _pump(-1, [&result](bool is_stderr, std::string_view bytes) {
        (is_stderr ? result.err : result.out).append(bytes);
    });
    return result;
}

int Channel::relay(int in_fd, int out_fd, int err_fd) {
    return _pump(in_fd, [out_fd, err_fd](bool is_stderr, std::string_view bytes) {
        platform::write_all(is_stderr ? err_fd : out_fd, bytes);
    });
}

int Channel::_pump(int in_fd, const std::function<void(bool, std::string_view)>& sink) {
    std::array<char, 64 * 1024> buffer;
    std::string pending;  // read locally, not yet sent
    bool input_open = in_fd >= 0;
    // Separate from input_open: local input may have ended while its last bytes are still pending.
    // This stays set until the end of input has been sent, once.
    bool eof_due = in_fd >= 0;
    bool at_end[2] = {false, false};
    const auto wait = _session._wait();
    while (!(at_end[0] && at_end[1])) {
        if (_session.aborted()) _session.raise_failure();
        bool progressed = false;
        if (!pending.empty()) {
            const std::size_t window = ssh_channel_window_size(_channel);
            // A full window gives n = 0: the bytes stay pending and the round goes on to read
            // output.
            const std::size_t n = std::min({pending.size(), window, RELAY_WRITE_MAX});
            if (n > 0) {
                const int written =
                    ssh_channel_write(_channel, pending.data(), static_cast<uint32_t>(n));
                if (written == SSH_ERROR) _session.raise_failure();
                // A write may take only part of the bytes; the remainder stays at the front for
                // the next round.
                pending.erase(0, static_cast<std::size_t>(written));
                progressed = written > 0;
                // Room in the window means the station is reading.
                if (progressed) _session._progress();
            }
        }
        // The end of input must follow the last pending byte, as nothing can be sent after it.
        if (eof_due && !input_open && pending.empty()) {
            if (ssh_channel_send_eof(_channel) == SSH_ERROR) _session.raise_failure();
            eof_due = false;
        }
        for (int is_stderr : {0, 1}) {
            if (at_end[is_stderr]) continue;
            const int n = ssh_channel_read_nonblocking(
                _channel, buffer.data(), static_cast<uint32_t>(buffer.size()), is_stderr);
            if (n > 0) {
                _session._progress();
                sink(is_stderr == 1, std::string_view(buffer.data(), static_cast<size_t>(n)));
                progressed = true;
            } else if (n == SSH_EOF) {
                at_end[is_stderr] = true;
            } else if (n == SSH_ERROR) {
                _session.raise_failure();
            }
        }
        // While bytes move, the loop skips the wait. The closed check below is thus reached only
        // after a round that read nothing, so output already received is delivered first.
        if (progressed || (at_end[0] && at_end[1])) continue;
        if (ssh_channel_is_closed(_channel)) break;

        // Local input is taken only once the last of it has gone out. The
        // library's wait does not report a closed pipe, so look first.
        const bool watch_input = input_open && pending.empty();
        if (watch_input && platform::wait_readable(in_fd, std::chrono::milliseconds(0))) {
            try {
                const auto got = platform::read_available(in_fd, buffer.data(), buffer.size());
                pending.assign(buffer.data(), got.size);
                if (got.end) input_open = false;
            } catch (const std::system_error&) {
                // A failing local input counts as its end: the command gets end of input and its
                // output is still collected.
                input_open = false;
            }
            continue;
        }
        // Nothing to do: wait for either stream, the end, or local input.
        ssh_channel channels[2] = {_channel, nullptr};
        ssh_channel ready[2] = {nullptr, nullptr};
        platform::SelectSet readable;
        // Watched only when it would be read. Otherwise waiting input would end each wait at once
        // and the loop would spin while the window is full.
        if (watch_input) readable.add(in_fd);
        timeval slice{0, WAIT_SLICE_USEC};
        if (ssh_select(channels, ready, readable.end(), readable.set(), &slice) == SSH_ERROR) {
            _session.raise_failure();
        }
    }
    const int status = ssh_channel_get_exit_status(_channel);
    // Checked again after the loop, so that an abort is not passed off as an exit status.
    if (_session.aborted()) _session.raise_failure();
    return status;
}

CommandResult run_command(Session& session, const std::string& command,
                          std::chrono::milliseconds open_timeout) {
    // The channel is local, so it is closed and freed on return and when any step throws.
    Channel channel(session);
    channel.open(open_timeout);
    channel.exec(command);
    return channel.read_to_end();
}

}  // namespace tavrel::ssh
