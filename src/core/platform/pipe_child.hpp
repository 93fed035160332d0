#pragma once

// A child process we talk to in both directions: its standard input and
// output are one end of a local stream socket pair (so that writing to a
// child that has died is an error, never a SIGPIPE for the whole program),
// its standard error is collected on the side. Used to speak a protocol over
// a program's standard streams, as with `ssh -s host sftp`.

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/platform/child_process.hpp"

namespace tavrel::platform {

class PipeChild {
public:
    // Starts argv[0] (looked up on PATH) with exactly `env`, in a session of
    // its own. Throws std::system_error when it cannot be started.
    PipeChild(const std::vector<std::string>& argv, const Environment& env);
    // Kills the child's process group if it still runs, and reaps it.
    ~PipeChild();
    PipeChild(const PipeChild&) = delete;
    PipeChild& operator=(const PipeChild&) = delete;

    struct Exchange {
        std::size_t written = 0;    // bytes of `out` the child took
        std::size_t read = 0;       // bytes placed in `in`
        bool output_ended = false;  // the child's standard output is closed
    };
    // Waits at most `timeout` until the child can take bytes of `out` (when
    // there are any) or has bytes for `in`, then moves what it can without
    // blocking. What the child writes to standard error is kept meanwhile.
    // Throws std::system_error for a failure of the local socket.
    Exchange exchange(std::span<const char> out, std::span<char> in,
                      std::chrono::milliseconds timeout);
    // The child reads end of file once it has taken what was written.
    void close_input();

    // The last 64 KiB the child wrote to standard error, as far as read.
    // Reads what is waiting first.
    const std::string& error_output();
    // Waits for standard error to end (or the time to pass), collecting it.
    void collect_error_output(std::chrono::milliseconds timeout);

    // SIGKILL to the child's process group. Safe from any thread.
    void kill();
    // The exit status once the child has ended (minus the signal number when
    // a signal ended it), or nothing when the timeout passed first.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    pid_t pid() const { return _pid; }

private:
    bool _reap(bool block);
    void _read_error_output();

    pid_t _pid = -1;
    int _socket = -1;
    int _stderr_fd = -1;
    std::string _stderr;
    std::mutex _mutex;  // guards _pid's reaping against kill()
    std::optional<int> _exit_status;
};

}  // namespace tavrel::platform
