// tavrel-child-double: a child process whose behaviour the child-process
// tests spell out step by step, the same on every system (no shell needed).
//
//   out:TEXT     TEXT and a line end on standard output
//   err:TEXT     the same on standard error
//   err-fill:N   N bytes "x" on standard error
//   sleep:MS     waits MS milliseconds
//   mark:PATH    creates an empty file at PATH (the test learns how far the
//                child has come without guessing at its start-up time)
//   cat          copies standard input to standard output until its end
//   grandchild   starts a copy of itself that waits a minute holding this
//                program's standard streams, and goes on at once
//   ignore-term  takes no notice of SIGTERM from now on (nothing on Windows)
//   exit:N       ends with exit status N (the status is 0 after the last step)

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#ifndef _WIN32
extern char** environ;
#endif

namespace {

void start_grandchild(const char* self) {
#ifdef _WIN32
    (void)self;
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(path) + L"\" sleep:60000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(path, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &info)) {
        std::exit(90);
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
#else
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("sleep:60000"), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) std::exit(90);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string_view step(argv[i]);
        const auto colon = step.find(':');
        const auto verb = step.substr(0, colon);
        const std::string arg(colon == std::string_view::npos ? "" : step.substr(colon + 1));
        if (verb == "out") {
            std::fprintf(stdout, "%s\n", arg.c_str());
            std::fflush(stdout);
        } else if (verb == "err") {
            std::fprintf(stderr, "%s\n", arg.c_str());
            std::fflush(stderr);
        } else if (verb == "err-fill") {
            const std::string fill(std::stoul(arg), 'x');
            std::fwrite(fill.data(), 1, fill.size(), stderr);
            std::fflush(stderr);
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
        } else if (verb == "mark") {
            std::FILE* mark = std::fopen(arg.c_str(), "wb");
            if (mark == nullptr) return 91;
            std::fclose(mark);
        } else if (verb == "cat") {
            char buffer[65536];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
                std::fwrite(buffer, 1, n, stdout);
            std::fflush(stdout);
        } else if (verb == "grandchild") {
            start_grandchild(argv[0]);
        } else if (verb == "ignore-term") {
#ifndef _WIN32
            ::signal(SIGTERM, SIG_IGN);
#endif
        } else if (verb == "exit") {
            return std::stoi(arg);
        } else {
            std::fprintf(stderr, "tavrel-child-double: unknown step %s\n", argv[i]);
            return 99;
        }
    }
    return 0;
}
