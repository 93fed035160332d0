/*
 * Turns SIGINT and SIGTERM into bytes on a pipe. The first call of termination_signal_fd creates
 * the pipe before it installs the handler, so the handler finds a valid write end in g_pipe. Both
 * ends are non-blocking: the handler cannot hang on a full pipe, and the drain loop stops once the
 * pipe is empty.
 */
#include "core/platform/termination_signals.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#endif

namespace tavrel::platform {

#ifndef _WIN32

namespace {

int g_pipe[2] = {-1, -1};

void on_termination_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // Async-signal-safe; a full pipe already holds a pending request.
    [[maybe_unused]] const ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int termination_signal_fd() {
    static std::once_flag once;
    std::call_once(once, [] {
        // pipe() and fcntl() rather than pipe2(), which macOS lacks.
        if (::pipe(g_pipe) != 0) {
            // The once flag is spent even on failure, so later calls answer -1 too and both
            // signals keep their earlier handling.
            g_pipe[0] = g_pipe[1] = -1;
            return;
        }
        for (const int fd : g_pipe) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        struct sigaction action {};
        action.sa_handler = on_termination_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    });
    return g_pipe[0];
}

void drain_termination_signals(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

#else

int termination_signal_fd() { return -1; }
void drain_termination_signals(int) {}
void ignore_broken_pipe_signal() {}

#endif

}  // namespace tavrel::platform
