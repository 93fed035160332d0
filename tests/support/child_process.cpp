/*
 * Starts a program with fork and exec, joins its standard streams to pipes, and moves the data in
 * one poll loop until both outputs have ended or the limit has passed. It then reaps the child and
 * turns its wait status into an exit code. Failing set-up calls and a failing poll are thrown as
 * std::system_error. SIGPIPE stays ignored in the whole calling process after a run.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace tavrel::test {

namespace {

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env(extra);
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // The name keeps its "=", so an extra "PATH=/x" replaces the inherited "PATH=/usr/bin" but
        // leaves "PATHEXT=.y" in place.
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || std::string_view(x).starts_with(name);
        if (!replaced) env.emplace_back(entry);
    }
    return env;
}

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv_words,
                          const std::vector<std::string>& extra_env, std::string_view stdin_text,
                          std::chrono::milliseconds limit,
                          const std::filesystem::path& stdout_file) {
    std::vector<std::string> args(argv_words);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_store = merged_environment(extra_env);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    // O_CLOEXEC closes these descriptors at exec, while the copies made by dup2 stay open. Without
    // it the child would hold the write end of its own input and never see that input end.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw_errno("pipe");
    int out_file = -1;
    if (!stdout_file.empty()) {
        out_file = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_file < 0) throw_errno("open");
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw_errno("fork");
    // The child leads a process group of its own, so that kill(-pid) at the time limit also
    // reaches descendants that stayed in the group.
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_file >= 0 ? out_file : out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::setpgid(0, 0);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (out_file >= 0) ::close(out_file);
    ::signal(SIGPIPE, SIG_IGN);

    ProcessResult result;
    std::string_view pending = stdin_text;
    int in_fd = in_pipe[1];
    if (pending.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int open_outputs = 2;
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    // An output ends when its last writer closes it, so a grandchild that inherited a stream keeps
    // this loop going after the child's exit, up to the limit.
    while (open_outputs > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        // Descriptors set to -1 are skipped by poll. The cap of 1000 ms keeps the cast to int in
        // range for long limits.
        if (::poll(p, 3, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i]);
                fds[i] = -1;
                p[i].fd = -1;
                --open_outputs;
            }
        }
        if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(in_fd, pending.data(), pending.size());
            if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
            // With SIGPIPE ignored, a child that has closed its input shows up here as a failed
            // write, and the rest of the text is dropped.
            if (n < 0 || pending.empty()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    for (int fd : {fds[0], fds[1], in_fd})
        if (fd >= 0) ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program that could not be executed ends with 127 from the child branch; death by a signal
    // leaves -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace tavrel::test
