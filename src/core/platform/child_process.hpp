#pragma once

// Child processes with separate output pipes, a chosen environment and a time
// limit. POSIX only for now (posix_spawn); the child gets a session of its own
// so that it never reads from the operator's terminal. Every wait takes a stop
// token: a stop request ends the child (see ChildProcess::end) and the wait
// returns at once.

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/platform.hpp"

namespace tavrel::platform {

using Environment = std::map<std::string, std::string>;

// The process's own environment as a map.
Environment current_environment();

// The first program called `name` in the directories of a PATH value as
// `target` reads it: separated by ";" on Windows and ":" elsewhere. Windows
// tries the name with each extension of PATHEXT (".COM;.EXE;.BAT;.CMD" when
// empty) unless it already ends in one, and needs a regular file; elsewhere
// the file must be executable.
std::optional<std::filesystem::path> find_program_in(std::string_view name,
                                                     std::string_view path_value, Platform target,
                                                     std::string_view pathext = {});

// find_program_in with this process's PATH (and PATHEXT).
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  Platform target = current_platform());

// Windows process-creation flags for a child started by `target`: console
// programs (rsync, ssh) started from the window must not open a console
// window of their own. POSIX has no such flags.
inline constexpr std::uint32_t CREATE_NO_WINDOW_FLAG = 0x08000000;
constexpr std::uint32_t child_creation_flags(Platform target) {
    return target == Platform::Windows ? CREATE_NO_WINDOW_FLAG : 0;
}

// How long a child asked to end (SIGTERM) may take before it is killed.
inline constexpr std::chrono::milliseconds CHILD_END_GRACE{500};

class ChildProcess {
public:
    // Starts argv[0] (looked up on PATH) with exactly `env`; standard input
    // reads /dev/null. Throws std::system_error when it cannot be started.
    // `creation_flags` are for the Windows process creation; POSIX has none.
    ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                 std::uint32_t creation_flags = 0);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int stdout_fd() const { return _stdout_fd; }
    int stderr_fd() const { return _stderr_fd; }
    // Hands a read end over to the caller, who closes it (-1 once taken).
    int release_stdout_fd();
    int release_stderr_fd();

    bool running();
    void interrupt();  // SIGINT to the child's process group, as Ctrl-C in a terminal
    void terminate();  // SIGTERM to the child's process group
    void kill();       // SIGKILL to the child's process group
    // SIGTERM, then SIGKILL when the child has not ended within `grace`;
    // returns its exit status (-1 when even that did not end it in time).
    int end(std::chrono::milliseconds grace = CHILD_END_GRACE);
    // The exit status once the child has ended (minus the signal number when
    // a signal ended it), or nothing when the timeout passed first. A stop
    // request ends the child and gives its status.
    std::optional<int> wait_for(std::chrono::duration<double> timeout, std::stop_token stop = {});

    // Why pump_output returned.
    enum class OutputEnd { Closed, Stopped, Stalled, TimedOut };
    // Hands over what the child writes, as it comes (stream 1: standard
    // output, 2: standard error), until both streams are closed. A stop
    // request, no byte on either stream for `no_output_limit`, or the
    // `deadline` ends the child first. Streams already released are not read.
    OutputEnd pump_output(
        const std::function<void(int stream, std::string_view bytes)>& sink,
        std::stop_token stop = {},
        std::optional<std::chrono::milliseconds> no_output_limit = std::nullopt,
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

private:
    void _signal(int signo);
    bool _reap(bool block);

    pid_t _pid = -1;
    int _stdout_fd = -1;
    int _stderr_fd = -1;
    std::mutex _mutex;
    std::optional<int> _exit_status;
};

struct CapturedOutput {
    int exit_status = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
    bool stopped = false;  // a stop request ended it
};

// Runs a child to its end, taking in both outputs while it runs. When the time
// limit passes the child is killed and `timed_out` is set; a stop request ends
// it and sets `stopped`.
CapturedOutput run_captured(const std::vector<std::string>& argv, const Environment& env,
                            std::chrono::duration<double> limit, std::stop_token stop = {});

}  // namespace tavrel::platform
