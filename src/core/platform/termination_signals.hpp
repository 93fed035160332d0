#pragma once

// Ctrl-C and SIGTERM as an ordinary event: the signal handler only writes a
// byte into a pipe, and the program's event loop reads the pipe and shuts
// down the way its own close does.

namespace tavrel::platform {

// Catches SIGINT and SIGTERM from now on (once per process) and answers the
// descriptor that becomes readable when one arrives; -1 where the system has
// no such signals.
int termination_signal_fd();

// Empties the pipe after the event loop has seen it become readable.
void drain_termination_signals(int fd);

// A write to a pipe whose reader has gone fails with an error from now on
// instead of ending the process without a word (SIGPIPE ignored); nothing to
// do where the system has no such signal.
void ignore_broken_pipe_signal();

}  // namespace tavrel::platform
