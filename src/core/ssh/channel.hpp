#pragma once

// A session channel that runs one remote command through the station user's
// shell and collects its standard output, standard error and exit status.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/ssh/session.hpp"

struct ssh_channel_struct;

namespace tavrel::ssh {

struct CommandResult {
    std::string out;  // raw bytes as the command wrote them
    std::string err;
    int exit_status = -1;  // -1 when the command ended without one (killed by a signal)
};

class Channel {
public:
    explicit Channel(Session& session);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Raises Error "timed out opening an SSH channel after {N} seconds" when
    // the station does not answer in time.
    void open(std::chrono::milliseconds timeout = CHANNEL_OPEN_TIMEOUT);
    void exec(const std::string& command);
    // Takes in standard output and standard error together while the command
    // runs, so that neither can fill the channel's window and stall it; then
    // the exit status. The command itself has no time limit.
    CommandResult read_to_end();
    // Joins the command to local descriptors, as a remote shell does: what
    // arrives on `in_fd` goes to its standard input (the end of input
    // included), its standard output and error go to `out_fd` and `err_fd`,
    // until it ends. Returns its exit status (-1 when it had none). A write
    // never waits for the station's window, so neither direction can hold
    // up the other. Raises like the reads, and std::system_error when a
    // local descriptor fails.
    int relay(int in_fd, int out_fd, int err_fd);

private:
    // Moves bytes both ways until the command ends; gives its exit status.
    // Without an input descriptor nothing is sent, not even the end of input.
    int _pump(int in_fd, const std::function<void(bool is_stderr, std::string_view bytes)>& sink);

    Session& _session;
    ssh_channel_struct* _channel = nullptr;
};

// Opens a channel, runs the command and reads it to the end.
CommandResult run_command(Session& session, const std::string& command,
                          std::chrono::milliseconds open_timeout = CHANNEL_OPEN_TIMEOUT);

}  // namespace tavrel::ssh
