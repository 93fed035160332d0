#include "core/platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tavrel::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds REAP_POLL_INTERVAL{10};
constexpr std::chrono::milliseconds STREAM_POLL_INTERVAL{100};
constexpr std::chrono::seconds KILL_WAIT_LIMIT{5};

[[noreturn]] void throw_errno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close_fd(read_end);
        close_fd(write_end);
    }
};

int decode_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

}  // namespace

Environment current_environment() {
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

namespace {

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (suffix.size() > text.size()) return false;
    const auto tail = text.substr(text.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), suffix.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

std::vector<std::string_view> split_list(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto end = text.find(separator);
        if (const auto part = text.substr(0, end); !part.empty()) parts.push_back(part);
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<std::filesystem::path> find_program_in(std::string_view name,
                                                     std::string_view path_value, Platform target,
                                                     std::string_view pathext) {
    if (name.empty()) return std::nullopt;
    const bool windows = target == Platform::Windows;
    std::vector<std::string> names;
    if (windows) {
        const auto extensions = split_list(pathext.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext, ';');
        const bool has_extension =
            std::any_of(extensions.begin(), extensions.end(),
                        [&](std::string_view ext) { return ends_with_ignoring_case(name, ext); });
        if (has_extension) {
            names.emplace_back(name);
        } else {
            for (const auto ext : extensions) names.push_back(std::string(name) + std::string(ext));
        }
    } else {
        names.emplace_back(name);
    }
    for (const auto dir : split_list(path_value, windows ? ';' : ':')) {
        for (const auto& file : names) {
            const std::filesystem::path candidate = std::filesystem::path(dir) / file;
            std::error_code ignored;
            if (!std::filesystem::is_regular_file(candidate, ignored)) continue;
            if (windows || ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name, Platform target) {
    const char* path = std::getenv("PATH");
    const char* pathext = std::getenv("PATHEXT");
    if (!path) return std::nullopt;
    return find_program_in(name, path, target, pathext ? pathext : "");
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                           std::uint32_t /*creation_flags: Windows only*/) {
    if (argv.empty()) throw_errno(EINVAL, "spawn");
    Pipe out;
    Pipe err;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigaddset(&default_signals, SIGTERM);
    sigaddset(&default_signals, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    env_text.reserve(env.size());
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc = ::posix_spawnp(&_pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw_errno(rc, argv[0].c_str());

    _stdout_fd = std::exchange(out.read_end, -1);
    _stderr_fd = std::exchange(err.read_end, -1);
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill();
        wait_for(KILL_WAIT_LIMIT);
    }
    close_fd(_stdout_fd);
    close_fd(_stderr_fd);
}

int ChildProcess::release_stdout_fd() { return std::exchange(_stdout_fd, -1); }
int ChildProcess::release_stderr_fd() { return std::exchange(_stderr_fd, -1); }

bool ChildProcess::_reap(bool block) {
    if (_exit_status) return true;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(_pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == _pid) {
        _exit_status = decode_wait_status(status);
        return true;
    }
    if (done < 0) {
        _exit_status = -1;
        return true;
    }
    return false;
}

bool ChildProcess::running() {
    std::lock_guard lock(_mutex);
    return !_reap(false);
}

void ChildProcess::_signal(int signo) {
    std::lock_guard lock(_mutex);
    // Never signal a pid that has been reaped: it may belong to someone else.
    if (_reap(false)) return;
    ::kill(-_pid, signo);
    ::kill(_pid, signo);
}

void ChildProcess::interrupt() { _signal(SIGINT); }
void ChildProcess::terminate() { _signal(SIGTERM); }
void ChildProcess::kill() { _signal(SIGKILL); }

int ChildProcess::end(std::chrono::milliseconds grace) {
    terminate();
    auto status = wait_for(grace);
    if (!status) {
        kill();
        status = wait_for(KILL_WAIT_LIMIT);
    }
    return status.value_or(-1);
}

std::optional<int> ChildProcess::wait_for(std::chrono::duration<double> timeout,
                                          std::stop_token stop) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    while (true) {
        {
            std::lock_guard lock(_mutex);
            if (_reap(false)) return _exit_status;
        }
        if (stop.stop_requested()) return end();
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(REAP_POLL_INTERVAL);
    }
}

ChildProcess::OutputEnd ChildProcess::pump_output(
    const std::function<void(int stream, std::string_view bytes)>& sink, std::stop_token stop,
    std::optional<std::chrono::milliseconds> no_output_limit,
    std::optional<Clock::time_point> deadline) {
    pollfd fds[2] = {{_stdout_fd, POLLIN, 0}, {_stderr_fd, POLLIN, 0}};
    int open_streams = (_stdout_fd >= 0) + (_stderr_fd >= 0);
    char buffer[65536];
    auto last_output = Clock::now();
    while (open_streams > 0) {
        if (stop.stop_requested()) {
            end();
            return OutputEnd::Stopped;
        }
        if (no_output_limit && Clock::now() - last_output >= *no_output_limit) {
            end();
            return OutputEnd::Stalled;
        }
        if (deadline && Clock::now() >= *deadline) {
            end();
            return OutputEnd::TimedOut;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(STREAM_POLL_INTERVAL.count()));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                last_output = Clock::now();
                sink(i + 1, std::string_view(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    return OutputEnd::Closed;
}

CapturedOutput run_captured(const std::vector<std::string>& argv, const Environment& env,
                            std::chrono::duration<double> limit, std::stop_token stop) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    ChildProcess child(argv, env);
    CapturedOutput result;
    const auto outcome = child.pump_output(
        [&result](int stream, std::string_view bytes) {
            (stream == 1 ? result.out : result.err).append(bytes);
        },
        stop, std::nullopt, deadline);
    std::optional<int> status;
    if (outcome == ChildProcess::OutputEnd::Closed) {
        const auto left = std::chrono::duration<double>(deadline - Clock::now());
        status = child.wait_for(std::max(left, std::chrono::duration<double>(0)), stop);
    }
    if (stop.stop_requested()) {
        result.stopped = true;
    } else if (outcome != ChildProcess::OutputEnd::Closed || !status) {
        result.timed_out = true;
    }
    if (!status) status = child.end();
    result.exit_status = *status;
    return result;
}

}  // namespace tavrel::platform
