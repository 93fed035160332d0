/*
 * Talks to a child over one socket pair that serves as both its standard input and output, with a
 * separate pipe for its standard error. The constructor spawns the child and makes the parent's
 * ends non-blocking; exchange() then moves bytes in the directions poll reports ready and drains
 * standard error on the way, so that a talkative child does not stall on a full pipe. kill() and
 * wait_for() both go through _reap(), which stores the exit status once. A descriptor of -1 means
 * closed.
 */
#include "core/platform/pipe_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrel::platform {

namespace {

constexpr std::size_t ERROR_OUTPUT_KEPT = 64 * 1024;
// Large socket buffers let ssh hand over a whole SFTP data reply at once.
constexpr int SOCKET_BUFFER_BYTES = 4 << 20;

[[noreturn]] void throw_errno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Marks the descriptor as closed, so a second call does nothing; the destructor relies on this
// when standard error has already ended.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw_errno(errno, "fcntl");
}

// An exit with code 3 gives 3; a death by SIGKILL (9) gives -9.
int decode_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

}  // namespace

PipeChild::PipeChild(const std::vector<std::string>& argv, const Environment& env) {
    if (argv.empty()) throw_errno(EINVAL, "spawn");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw_errno(errno, "socketpair");
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        // Kept because the close calls below may overwrite errno.
        const int error = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        throw_errno(error, "pipe");
    }
    for (const int fd : pair) {
        const int size = SOCKET_BUFFER_BYTES;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 stay open across exec, while the originals carry close-on-exec and
    // vanish. The child thus gets 0, 1 and 2 but not the parent's ends.
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored signals and the signal mask pass through exec, so both are reset; otherwise the
    // child could start deaf to SIGTERM.
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigaddset(&default_signals, SIGTERM);
    sigaddset(&default_signals, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    // A new session makes the child's pid its process group id as well, which kill() relies on
    // when it signals -_pid.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    env_text.reserve(env.size());
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    // Taken only once env_text is complete: the pointers lead into its strings, and a growing
    // vector could move them.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The result is the error number itself, not errno. The child's ends are closed here right
    // afterwards, since a copy left open in the parent would keep it from seeing end of file.
    const int rc = ::posix_spawnp(&_pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pair[1]);
    ::close(err_pipe[1]);
    _socket = pair[0];
    _stderr_fd = err_pipe[0];
    if (rc != 0) {
        _pid = -1;
        close_fd(_socket);
        close_fd(_stderr_fd);
        throw_errno(rc, argv[0].c_str());
    }
    set_nonblocking(_socket);
    set_nonblocking(_stderr_fd);
}

PipeChild::~PipeChild() {
    kill();
    wait_for(std::chrono::seconds(5));
    close_fd(_socket);
    close_fd(_stderr_fd);
}

// Does one poll, then at most one send and one recv, so callers loop. A timeout or an interrupted
// poll gives an Exchange with nothing moved.
PipeChild::Exchange PipeChild::exchange(std::span<const char> out, std::span<char> in,
                                        std::chrono::milliseconds timeout) {
    Exchange result;
    pollfd fds[2] = {{_socket, 0, 0}, {_stderr_fd, POLLIN, 0}};
    if (!in.empty()) fds[0].events |= POLLIN;
    if (!out.empty()) fds[0].events |= POLLOUT;
    const int ready = ::poll(fds, _stderr_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
        if (errno == EINTR) return result;
        throw_errno(errno, "poll");
    }
    if (fds[1].revents) _read_error_output();
    if (fds[0].revents & POLLOUT) {
        const ssize_t n = ::send(_socket, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // A short send is normal: the caller offers the rest again. EPIPE and ECONNRESET are
            // not thrown, because a child that is gone shows up as ended output.
            result.written = static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EPIPE &&
                   errno != ECONNRESET) {
            throw_errno(errno, "send");
        }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(_socket, in.data(), in.size(), MSG_DONTWAIT);
        if (n > 0) {
            result.read = static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            result.output_ended = true;
        }
    }
    return result;
}

void PipeChild::close_input() {
    if (_socket >= 0) ::shutdown(_socket, SHUT_WR);
}

void PipeChild::_read_error_output() {
    char buffer[8192];
    while (_stderr_fd >= 0) {
        const ssize_t n = ::read(_stderr_fd, buffer, sizeof buffer);
        if (n > 0) {
            _stderr.append(buffer, static_cast<std::size_t>(n));
            // Drops the oldest bytes: 65,000 kept plus 8,192 new make 73,192, so 7,656 go from the
            // front.
            if (_stderr.size() > ERROR_OUTPUT_KEPT)
                _stderr.erase(0, _stderr.size() - ERROR_OUTPUT_KEPT);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means empty for now and leaves the pipe open; end of file or another error closes
        // it.
        if (n == 0 || errno != EAGAIN) close_fd(_stderr_fd);
        return;
    }
}

const std::string& PipeChild::error_output() {
    _read_error_output();
    return _stderr;
}

void PipeChild::collect_error_output(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (_stderr_fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd fd{_stderr_fd, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
        _read_error_output();
    }
}

// Expects the caller to hold _mutex. A failed waitpid is stored as -1, so later calls do not ask
// again.
bool PipeChild::_reap(bool block) {
    if (_exit_status) return true;
    if (_pid < 0) {
        _exit_status = -1;
        return true;
    }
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

void PipeChild::kill() {
    std::lock_guard lock(_mutex);
    // Never signal a pid that has been reaped: it may belong to someone else.
    if (_reap(false)) return;
    ::kill(-_pid, SIGKILL);
    ::kill(_pid, SIGKILL);
}

// Polls every 5 ms and releases the mutex while sleeping, so kill() from another thread can get
// in. A zero timeout still checks once.
std::optional<int> PipeChild::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        {
            std::lock_guard lock(_mutex);
            if (_reap(false)) return _exit_status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tavrel::platform
