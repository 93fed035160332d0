#include "core/ssh/channel.hpp"

#include <libssh/libssh.h>
#include <sys/select.h>

#include <fmt/format.h>

#include <array>

#include "core/ssh/ssh_errors.hpp"

namespace tavrel::ssh {

namespace {
constexpr long WAIT_SLICE_USEC = 200'000;
}

Channel::Channel(Session& session) : _session(session) {
    _channel = ssh_channel_new(session.handle());
    if (!_channel) session.raise_failure();
}

Channel::~Channel() {
    if (ssh_channel_is_open(_channel) && _session.is_connected()) ssh_channel_close(_channel);
    ssh_channel_free(_channel);
}

void Channel::open(std::chrono::milliseconds timeout) {
    _session.set_timeout(timeout);
    const int rc = ssh_channel_open_session(_channel);
    if (rc == SSH_OK) return;
    if (rc == SSH_AGAIN && !_session.aborted())
        throw Error(fmt::format("timed out opening an SSH channel after {} seconds",
                                std::chrono::ceil<std::chrono::seconds>(timeout).count()));
    _session.raise_failure();
}

void Channel::exec(const std::string& command) {
    if (ssh_channel_request_exec(_channel, command.c_str()) != SSH_OK) _session.raise_failure();
}

CommandResult Channel::read_to_end() {
    CommandResult result;
    std::array<char, 64 * 1024> buffer;
    bool at_end[2] = {false, false};
    while (!(at_end[0] && at_end[1])) {
        if (_session.aborted()) _session.raise_failure();
        bool progressed = false;
        for (int is_stderr : {0, 1}) {
            if (at_end[is_stderr]) continue;
            const int n = ssh_channel_read_nonblocking(
                _channel, buffer.data(), static_cast<uint32_t>(buffer.size()), is_stderr);
            if (n > 0) {
                (is_stderr ? result.err : result.out).append(buffer.data(), static_cast<size_t>(n));
                progressed = true;
            } else if (n == SSH_EOF) {
                at_end[is_stderr] = true;
            } else if (n == SSH_ERROR) {
                _session.raise_failure();
            }
        }
        if (progressed || (at_end[0] && at_end[1])) continue;
        if (ssh_channel_is_closed(_channel)) break;
        // Nothing buffered: wait for either stream (or the end) to have data.
        ssh_channel channels[2] = {_channel, nullptr};
        ssh_channel ready[2] = {nullptr, nullptr};
        fd_set none;
        FD_ZERO(&none);
        timeval slice{0, WAIT_SLICE_USEC};
        if (ssh_select(channels, ready, 0, &none, &slice) == SSH_ERROR) _session.raise_failure();
    }
    result.exit_status = ssh_channel_get_exit_status(_channel);
    if (_session.aborted()) _session.raise_failure();
    return result;
}

CommandResult run_command(Session& session, const std::string& command,
                          std::chrono::milliseconds open_timeout) {
    Channel channel(session);
    channel.open(open_timeout);
    channel.exec(command);
    return channel.read_to_end();
}

}  // namespace tavrel::ssh
