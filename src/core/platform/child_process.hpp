#pragma once

// Child processes with separate output pipes, a chosen environment and a time
// limit. POSIX only for now (posix_spawn); the child gets a session of its own
// so that it never reads from the operator's terminal.

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::platform {

using Environment = std::map<std::string, std::string>;

// The process's own environment as a map.
Environment current_environment();

// The first executable file called `name` in the directories of PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

class ChildProcess {
public:
    // Starts argv[0] (looked up on PATH) with exactly `env`; standard input
    // reads /dev/null. Throws std::system_error when it cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const Environment& env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int stdout_fd() const { return _stdout_fd; }
    int stderr_fd() const { return _stderr_fd; }

    bool running();
    void terminate();  // SIGTERM to the child's process group
    void kill();       // SIGKILL to the child's process group
    // The exit status once the child has ended (minus the signal number when
    // a signal ended it), or nothing when the timeout passed first.
    std::optional<int> wait_for(std::chrono::duration<double> timeout);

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
};

// Runs a child to its end, taking in both outputs while it runs. When the time
// limit passes the child is killed and `timed_out` is set.
CapturedOutput run_captured(const std::vector<std::string>& argv, const Environment& env,
                            std::chrono::duration<double> limit);

}  // namespace tavrel::platform
