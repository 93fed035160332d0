#pragma once

// Child processes: started with a chosen environment, their standard streams
// connected to us, ended on a stop request. One class for both ways a child
// is used: a tool whose output we read (rsync, `ssh -V`), or a program we
// speak a protocol with over its standard input and output (`ssh -s host
// sftp`). Every wait takes a time limit and, where it can last, a stop token:
// a stop request ends the child (see ChildProcess::end) and the wait returns
// at once.
//
// POSIX (child_process_posix.cpp): posix_spawn, the child in a session of its
// own so that it never reads from the operator's terminal and a signal
// reaches its whole process group. Windows (child_process_windows.cpp):
// CreateProcessW with an explicit environment block, the child and its own
// children in a job object that a kill ends as a whole.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/platform.hpp"

namespace tavrel::platform {

using Environment = std::map<std::string, std::string>;

// The process's own environment as a map (UTF-8 on every system).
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
    // What the child's standard streams are connected to.
    enum class Streams {
        // Standard input reads nothing; standard output and standard error
        // come to us on two streams (pump_output, read_output).
        Output,
        // Standard input and output are one two-way channel (exchange); what
        // the child writes to standard error is kept on the side. Writing to
        // a child that has died is an error, never a signal for the program.
        Duplex,
    };

    // Starts argv[0] (looked up on PATH) with exactly `env`. Throws
    // std::system_error when it cannot be started. `creation_flags` are for
    // the Windows process creation; POSIX has none.
    ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                 std::uint32_t creation_flags = 0, Streams streams = Streams::Output);
    // Kills the child (and on Windows its children) if it still runs, and
    // reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The system's number for the child.
    int pid() const;

    bool running();
    void interrupt();  // as Ctrl-C in a terminal (POSIX: SIGINT to the process group)
    void terminate();  // POSIX: SIGTERM to the process group; Windows: ends the job
    void kill();       // POSIX: SIGKILL to the process group; Windows: ends the job
    // Asks the child to end, then kills it when it has not ended within
    // `grace`; returns its exit status (-1 when even that did not end it in
    // time).
    int end(std::chrono::milliseconds grace = CHILD_END_GRACE);
    // The exit status once the child has ended (minus the signal number when
    // a signal ended it), or nothing when the timeout passed first. A stop
    // request ends the child and gives its status.
    std::optional<int> wait_for(std::chrono::duration<double> timeout, std::stop_token stop = {});

    // --- Streams::Output

    // Why pump_output returned.
    enum class OutputEnd { Closed, Stopped, Stalled, TimedOut };
    // Hands over what the child writes, as it comes (stream 1: standard
    // output, 2: standard error), until both streams are closed. A stop
    // request, no byte on either stream for `no_output_limit`, or the
    // `deadline` ends the child first; what it wrote until then is still
    // handed over.
    OutputEnd pump_output(
        const std::function<void(int stream, std::string_view bytes)>& sink,
        std::stop_token stop = {},
        std::optional<std::chrono::milliseconds> no_output_limit = std::nullopt,
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Waits at most `timeout` for standard output, then reads what is there:
    // the number of bytes placed in `into`, 0 when none came in time, nothing
    // once the stream has ended.
    std::optional<std::size_t> read_output(std::span<char> into, std::chrono::milliseconds timeout);

    // --- Streams::Duplex

    struct Exchange {
        std::size_t written = 0;    // bytes of `out` the child took
        std::size_t read = 0;       // bytes placed in `in`
        bool output_ended = false;  // the child's standard output is closed
    };
    // Waits at most `timeout` until the child can take bytes of `out` (when
    // there are any) or has bytes for `in`, then moves what it can without
    // blocking. What the child writes to standard error is kept meanwhile.
    // Throws std::system_error for a failure of the local channel.
    Exchange exchange(std::span<const char> out, std::span<char> in,
                      std::chrono::milliseconds timeout);
    // The child reads end of file once it has taken what was written.
    void close_input();
    // The last 64 KiB the child wrote to standard error, as far as read.
    // Reads what is waiting first.
    const std::string& error_output();
    // Waits for standard error to end (or the time to pass), collecting it.
    void collect_error_output(std::chrono::milliseconds timeout);

    // The system's part, one per platform.
    struct Native;

private:
    // Waits at most `wait` for either output stream and hands over what came.
    struct PumpStep {
        bool open = false;   // a stream is still open
        bool moved = false;  // bytes were handed over
    };
    PumpStep _pump_step(const std::function<void(int stream, std::string_view bytes)>& sink,
                        std::chrono::milliseconds wait);
    // Ends the child, hands over what it had written and returns `why`.
    OutputEnd _end_and_drain(const std::function<void(int stream, std::string_view bytes)>& sink,
                             OutputEnd why);

    std::unique_ptr<Native> _native;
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
