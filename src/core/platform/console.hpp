#pragma once

// The terminal side of the command-line program: whether output goes to a
// terminal, a line typed without echo, and the operator's stop signals.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::platform {

// Whether standard output (standard error) is a terminal: a live progress
// line makes sense there.
bool stdout_is_terminal();
bool stderr_is_terminal();

// One line from standard input without its line end. At a terminal the
// prompt goes to standard error and the typing is not echoed.
std::string read_line_without_echo(std::string_view prompt);

// Ctrl-C and a termination request (SIGINT and SIGTERM; on Windows the
// console's Ctrl-C, Ctrl-Break and close events) call `on_stop` once, on a
// thread of their own, instead of ending the process. Make it before any
// other thread, so that every thread inherits the blocked signals. At most
// one at a time.
class StopSignals {
public:
    explicit StopSignals(std::function<void()> on_stop);
    // The signals stay taken: the program ends right after.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct Waiter;
    std::unique_ptr<Waiter> _waiter;
};

}  // namespace tavrel::platform
