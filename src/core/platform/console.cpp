#include "core/platform/console.hpp"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace tavrel::platform {

namespace {

std::string read_line() {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

#ifdef _WIN32

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }
bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

std::string read_line_without_echo(std::string_view prompt) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    const bool at_terminal = GetConsoleMode(input, &saved) != 0;
    if (at_terminal) {
        SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
        std::cerr << prompt << std::flush;
    }
    std::string line = read_line();
    if (at_terminal) {
        SetConsoleMode(input, saved);
        std::cerr << '\n';
    }
    return line;
}

// The console calls its handler on a thread of its own; returning TRUE keeps
// the process alive for the orderly stop after Ctrl-C or Ctrl-Break.
struct StopSignals::Waiter {
    static inline std::function<void()> on_stop;
    static inline std::atomic<bool> fired{false};
    // Set once the program's stop has run its course (the owner is gone).
    static inline HANDLE stopped = nullptr;

    static BOOL WINAPI handle(DWORD event) {
        if (!fired.exchange(true) && on_stop) on_stop();
        // Closing the console, logging off or shutting down ends the process
        // as soon as the handler returns: hold it until the stop has removed
        // its staged files and ended its children, within the few seconds
        // the system grants.
        if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
            WaitForSingleObject(stopped, 4500);
        return TRUE;
    }
};

StopSignals::StopSignals(std::function<void()> on_stop) : _waiter(std::make_unique<Waiter>()) {
    Waiter::on_stop = std::move(on_stop);
    Waiter::fired = false;
    if (!Waiter::stopped) Waiter::stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(Waiter::stopped);
    SetConsoleCtrlHandler(&Waiter::handle, TRUE);
}

StopSignals::~StopSignals() {
    Waiter::fired = true;
    SetEvent(Waiter::stopped);
}

#else

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string read_line_without_echo(std::string_view prompt) {
    termios saved{};
    const bool at_terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (at_terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::cerr << prompt << std::flush;
    }
    std::string line = read_line();
    if (at_terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << '\n';
    }
    return line;
}

// The signals are blocked in every thread and taken by sigwait on one.
struct StopSignals::Waiter {
    sigset_t signals{};
    std::atomic<bool> closing{false};
    std::thread thread;
};

StopSignals::StopSignals(std::function<void()> on_stop) : _waiter(std::make_unique<Waiter>()) {
    Waiter& waiter = *_waiter;
    sigemptyset(&waiter.signals);
    sigaddset(&waiter.signals, SIGINT);
    sigaddset(&waiter.signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &waiter.signals, nullptr);
    waiter.thread = std::thread([&waiter, on_stop = std::move(on_stop)] {
        int signal = 0;
        sigwait(&waiter.signals, &signal);
        if (!waiter.closing && on_stop) on_stop();
    });
}

StopSignals::~StopSignals() {
    _waiter->closing = true;
    pthread_kill(_waiter->thread.native_handle(), SIGTERM);
    _waiter->thread.join();
}

#endif

}  // namespace tavrel::platform
