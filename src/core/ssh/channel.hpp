#pragma once

// A session channel that runs one remote command through the station user's
// shell and collects its standard output, standard error and exit status.

#include <chrono>
#include <string>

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

private:
    Session& _session;
    ssh_channel_struct* _channel = nullptr;
};

// Opens a channel, runs the command and reads it to the end.
CommandResult run_command(Session& session, const std::string& command,
                          std::chrono::milliseconds open_timeout = CHANNEL_OPEN_TIMEOUT);

}  // namespace tavrel::ssh
