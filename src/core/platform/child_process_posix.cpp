// The child-process unit on POSIX systems (Linux and macOS).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/platform/child_process.hpp"

// Starts a child with posix_spawnp, keeps our ends of its streams and learns of its exit by
// polling waitpid. The constructor builds the pipes or the socket pair, gives the child its ends
// through file actions and lets our copies of those ends close. From then on all state sits in
// Native, where a descriptor of -1 means closed. The stream calls wait in poll for a limited time,
// then read or send once data or room is reported. Reaping and signalling share one mutex; the
// descriptors and the kept error text are not covered by it.
extern char** environ;

namespace tavrel::platform {

namespace {

using Clock = std::chrono::steady_clock;
// An exit may be noticed this much late, since wait_for sleeps between checks.
constexpr std::chrono::milliseconds REAP_POLL_INTERVAL{5};
constexpr std::chrono::seconds KILL_WAIT_LIMIT{5};
constexpr std::size_t ERROR_OUTPUT_KEPT = 64 * 1024;
// Large socket buffers let ssh hand over a whole SFTP data reply at once.
constexpr int SOCKET_BUFFER_BYTES = 4 << 20;

// The error comes as an argument because posix_spawnp returns its code instead of setting errno.
[[noreturn]] void throw_errno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Resetting to -1 makes a second close harmless and marks the stream as closed for every later
// check.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Both ends of a pipe or socket pair, closed unless taken.
struct FdPair {
    int fds[2] = {-1, -1};
    FdPair() = default;
    FdPair(const FdPair&) = delete;
    FdPair& operator=(const FdPair&) = delete;
    ~FdPair() {
        close_fd(fds[0]);
        close_fd(fds[1]);
    }
    // Leaves -1 behind, so the destructor skips the descriptor and the caller must close it.
    int take(int i) { return std::exchange(fds[i], -1); }
};

#if defined(__APPLE__)
// macOS has neither pipe2 nor SOCK_CLOEXEC; POSIX_SPAWN_CLOEXEC_DEFAULT keeps
// these descriptors out of children started meanwhile by other threads.
void set_cloexec(const FdPair& pair) {
    for (const int fd : pair.fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}
#endif

// fds[0] is the read end and fds[1] the write end. Close-on-exec keeps both out of other children;
// a stray copy of a write end would delay end of file.
void make_pipe(FdPair& pair) {
#if defined(__APPLE__)
    if (::pipe(pair.fds) != 0) throw_errno(errno, "pipe");
    set_cloexec(pair);
#else
    if (::pipe2(pair.fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
#endif
}

void make_socket_pair(FdPair& pair) {
#if defined(__APPLE__)
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.fds) != 0) throw_errno(errno, "socketpair");
    set_cloexec(pair);
    const int on = 1;
    // macOS has no MSG_NOSIGNAL: the socket itself must not raise SIGPIPE.
    for (const int fd : pair.fds) ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.fds) != 0)
        throw_errno(errno, "socketpair");
#endif
    // The results are ignored: the sizes are a wish that the system may cap, and the channel works
    // with smaller buffers.
    for (const int fd : pair.fds) {
        const int size = SOCKET_BUFFER_BYTES;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

#if defined(__APPLE__)
constexpr int SEND_FLAGS = MSG_DONTWAIT;
#else
// With MSG_NOSIGNAL a dead child shows up as EPIPE from send, which exchange handles, instead of a
// SIGPIPE.
constexpr int SEND_FLAGS = MSG_NOSIGNAL | MSG_DONTWAIT;
#endif

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw_errno(errno, "fcntl");
}

// Exit code 3 gives 3, and a child ended by SIGKILL (signal 9) gives -9, so the two kinds cannot
// be confused.
int decode_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // The child starts with default signal handling and nothing blocked,
        // whatever this program does with its own signals.
        sigset_t default_signals;
        sigemptyset(&default_signals);
        sigaddset(&default_signals, SIGPIPE);
        sigaddset(&default_signals, SIGTERM);
        sigaddset(&default_signals, SIGINT);
        posix_spawnattr_setsigdefault(&attr, &default_signals);
        sigset_t no_signals;
        sigemptyset(&no_signals);
        posix_spawnattr_setsigmask(&attr, &no_signals);
        // POSIX_SPAWN_SETSID also makes the child the leader of a new process group whose id is
        // its pid; Native::signal relies on this when it signals -pid.
        short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
        posix_spawnattr_setflags(&attr, flags);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

}  // namespace

// Splits at the first "=", so "A=b=c" becomes key "A" with value "b=c". Entries without a name are
// skipped, and of a repeated name the first one stays.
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

struct ChildProcess::Native {
    pid_t pid = -1;
    // Streams::Output: standard output's pipe; Streams::Duplex: our end of
    // the socket pair that is the child's standard input and output.
    int out = -1;
    int err = -1;
    std::string kept_error_output;  // Streams::Duplex
    std::mutex mutex;               // guards reaping against a kill from another thread
    // Set once by reap and then kept, because the system gives out a child's status a single time.
    std::optional<int> exit_status;

    ~Native() {
        close_fd(out);
        close_fd(err);
    }

    // Checks for the exit without blocking. The caller must hold the mutex.
    bool reap() {
        if (exit_status) return true;
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(pid, &status, WNOHANG);
        } while (done < 0 && errno == EINTR);
        if (done == pid) {
            exit_status = decode_wait_status(status);
            return true;
        }
        // The status can no longer be had, for example because it was collected elsewhere.
        // Recording -1 counts the child as ended, so that no wait goes on for it.
        if (done < 0) {
            exit_status = -1;
            return true;
        }
        return false;
    }

    // The lock is held from the check to the kill, so no other thread can reap the child in
    // between and free its pid. The group is signalled first, then the child by itself.
    void signal(int signo) {
        std::lock_guard lock(mutex);
        // Never signal a pid that has been reaped: it may belong to someone else.
        if (reap()) return;
        ::kill(-pid, signo);
        ::kill(pid, signo);
    }

    // Reads until nothing is waiting. This needs a non-blocking descriptor, which the constructor
    // sets up for Streams::Duplex; on a blocking one the loop would wait for the child.
    void read_error_output() {
        char buffer[8192];
        while (err >= 0) {
            const ssize_t n = ::read(err, buffer, sizeof buffer);
            if (n > 0) {
                kept_error_output.append(buffer, static_cast<std::size_t>(n));
                // Drops the oldest bytes: 65000 kept plus 8192 new make 73192, so the first 7656
                // go and 65536 remain.
                if (kept_error_output.size() > ERROR_OUTPUT_KEPT)
                    kept_error_output.erase(0, kept_error_output.size() - ERROR_OUTPUT_KEPT);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN means empty for now and keeps the stream open; end of file or another error
            // closes it.
            if (n == 0 || errno != EAGAIN) close_fd(err);
            return;
        }
    }
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                           std::uint32_t /*creation_flags: Windows only*/, Streams streams)
    : _native(std::make_unique<Native>()) {
    if (argv.empty()) throw_errno(EINVAL, "spawn");
    FdPair out;
    FdPair err;
    SpawnSetup setup;
    if (streams == Streams::Duplex) {
        make_socket_pair(out);
        // The same socket end becomes standard input here and standard output below, which makes
        // the channel two-way.
        posix_spawn_file_actions_adddup2(&setup.actions, out.fds[1], 0);
    } else {
        make_pipe(out);
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    make_pipe(err);
    // Copies made by dup2 do not inherit close-on-exec, so they survive the exec while the
    // originals close.
    posix_spawn_file_actions_adddup2(&setup.actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.fds[1], 2);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    env_text.reserve(env.size());
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    // Pointers are taken only after env_text is complete; a vector that still grew could move its
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc = ::posix_spawnp(&_native->pid, args[0], &setup.actions, &setup.attr, args.data(),
                                  envp.data());
    if (rc != 0) throw_errno(rc, argv[0].c_str());

    // The child's ends stay in the FdPairs and close on return. If we kept a write end open, our
    // reads would never see end of file.
    _native->out = out.take(0);
    _native->err = err.take(0);
    if (streams == Streams::Duplex) {
        set_nonblocking(_native->out);
        set_nonblocking(_native->err);
    }
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill();
        wait_for(KILL_WAIT_LIMIT);
    }
}

int ChildProcess::pid() const { return _native->pid; }

// Also reaps: once this returns false, the exit status is stored.
bool ChildProcess::running() {
    std::lock_guard lock(_native->mutex);
    return !_native->reap();
}

void ChildProcess::interrupt() { _native->signal(SIGINT); }
void ChildProcess::terminate() { _native->signal(SIGTERM); }
void ChildProcess::kill() { _native->signal(SIGKILL); }

std::optional<int> ChildProcess::wait_for(std::chrono::duration<double> timeout,
                                          std::stop_token stop) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    while (true) {
        {
            // Held for the check alone. Signalling takes the same non-recursive mutex, so it must
            // be free before end() is called and during the sleep. Checking the status first means
            // a zero timeout still reports a child that has already ended.
            std::lock_guard lock(_native->mutex);
            if (_native->reap()) return _native->exit_status;
        }
        if (stop.stop_requested()) return end();
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(REAP_POLL_INTERVAL);
    }
}

ChildProcess::PumpStep ChildProcess::_pump_step(
    const std::function<void(int stream, std::string_view bytes)>& sink,
    std::chrono::milliseconds wait) {
    int* const streams[2] = {&_native->out, &_native->err};
    // poll ignores negative descriptors, so a closed stream needs no special case.
    pollfd fds[2] = {{_native->out, POLLIN, 0}, {_native->err, POLLIN, 0}};
    PumpStep step;
    const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
    // Closing both streams makes the step report nothing open. After EINTR, revents are still zero
    // and the loop below reads nothing.
    if (ready < 0 && errno != EINTR) {
        close_fd(_native->out);
        close_fd(_native->err);
        return step;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        // A hang-up may arrive with data still in the pipe, so it leads to a read too; the stream
        // closes only when a read finds the end.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            step.moved = true;
            sink(i + 1, std::string_view(buffer, static_cast<std::size_t>(n)));
        } else if (n == 0 || errno != EINTR) {
            close_fd(*streams[i]);
        }
    }
    step.open = _native->out >= 0 || _native->err >= 0;
    return step;
}

std::optional<std::size_t> ChildProcess::read_output(std::span<char> into,
                                                     std::chrono::milliseconds timeout) {
    if (_native->out < 0) return std::nullopt;
    pollfd ready{_native->out, POLLIN, 0};
    const int n_ready = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    if (n_ready < 0 && errno != EINTR) throw_errno(errno, "poll");
    if (n_ready <= 0) return 0;
    // `into` must not be empty: a read of zero bytes returns 0, which is taken for the end of the
    // stream.
    const ssize_t n = ::read(_native->out, into.data(), into.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    close_fd(_native->out);
    return std::nullopt;
}

// Makes one poll and at most one send and one recv. If the child takes 200 of 300 bytes, `written`
// is 200 and the caller must offer the other 100 again.
ChildProcess::Exchange ChildProcess::exchange(std::span<const char> out, std::span<char> in,
                                              std::chrono::milliseconds timeout) {
    Exchange result;
    const int channel = _native->out;
    pollfd fds[2] = {{channel, 0, 0}, {_native->err, POLLIN, 0}};
    if (!in.empty()) fds[0].events |= POLLIN;
    if (!out.empty()) fds[0].events |= POLLOUT;
    const int ready = ::poll(fds, _native->err >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
        if (errno == EINTR) return result;
        throw_errno(errno, "poll");
    }
    // Drained on each call, because a child blocked on a full standard error pipe would stop
    // serving the channel.
    if (fds[1].revents) _native->read_error_output();
    if (fds[0].revents & POLLOUT) {
        const ssize_t n = ::send(channel, out.data(), out.size(), SEND_FLAGS);
        if (n > 0) {
            // EPIPE and ECONNRESET mean the child's end is gone. They leave `written` at 0 without
            // throwing, and the receiving side reports the end.
            result.written = static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EPIPE &&
                   errno != ECONNRESET) {
            throw_errno(errno, "send");
        }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(channel, in.data(), in.size(), MSG_DONTWAIT);
        if (n > 0) {
            result.read = static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            result.output_ended = true;
        }
    }
    return result;
}

void ChildProcess::close_input() {
    // Shuts down the sending half only; replies can still be read from the same socket.
    if (_native->out >= 0) ::shutdown(_native->out, SHUT_WR);
}

// The reference is to the live buffer, so later reads of standard error change its content.
const std::string& ChildProcess::error_output() {
    _native->read_error_output();
    return _native->kept_error_output;
}

void ChildProcess::collect_error_output(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (_native->err >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Less than a millisecond left rounds to 0 and ends the wait. A negative value must not
        // reach poll, which would then wait without limit.
        if (left.count() <= 0) return;
        pollfd fd{_native->err, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
        _native->read_error_output();
    }
}

}  // namespace tavrel::platform
