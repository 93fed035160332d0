/*
 * Starts a program with posix_spawnp, feeds its standard input and collects both output streams
 * through three pipes. run_program builds the argument list and the environment, gives the child
 * its pipe ends, then polls all three pipes in one loop until both outputs end or the time limit
 * passes. Only then does it reap the child and work out the exit code. Each Pipe owns its two
 * descriptors, so they are closed on a throw as well.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tavrel::test {

namespace {

// An end that is closed holds -1, so closing it twice does nothing. Close-on-exec keeps the child
// from inheriting the original descriptors: with its own copy of the input pipe's write end it
// would never see its input end.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    int read_end() const { return fds[0]; }
    int write_end() const { return fds[1]; }
    void close_read() {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
};

// Inherited entries named in `changes` are left out first and those with a value are added
// afterwards, so no changed name appears twice. With A=1 inherited and A changed to 2, only A=2
// remains; with A set to nullopt, neither step adds it.
std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        if (!changes.contains(name)) env.push_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

}  // namespace

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const EnvChanges& env, std::string_view input,
                          std::chrono::seconds time_limit) {
    // A child that exits without reading all its input must not take the
    // test process down with it.
    ::signal(SIGPIPE, SIG_IGN);
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so the child keeps just these three.
    posix_spawn_file_actions_adddup2(&actions, in.read_end(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end(), STDERR_FILENO);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argv_text, which must stay alive and unchanged until
    // the spawn.
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(env);
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn " + program);
    // The parent must drop its copies of the child's ends: while it held a write end, the reads
    // below would never report end of file.
    in.close_read();
    out.close_write();
    err.close_write();

    // Feed the input and drain both outputs together, so that a child that
    // fills one pipe while we wait on another cannot stall.
    ProgramResult result;
    std::string_view pending(input);
    if (pending.empty()) in.close_write();
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    bool timed_out = false;
    while (out.read_end() >= 0 || err.read_end() >= 0) {
        // A closed end is -1 here, which poll skips and reports with revents 0.
        std::array<pollfd, 3> fds{{{out.read_end(), POLLIN, 0},
                                   {err.read_end(), POLLIN, 0},
                                   {in.write_end(), POLLOUT, 0}}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // After an interrupted poll revents are still the zeros set above, so the pass moves
        // nothing and the loop computes the time left afresh.
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up too: read then gives the remaining bytes and at
            // last 0, which closes the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out : err).close_read();
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            // A ready pipe takes PIPE_BUF bytes without blocking; more could
            // block until the child reads, while it waits for us to read.
            ssize_t n =
                ::write(in.write_end(), pending.data(), std::min<size_t>(pending.size(), PIPE_BUF));
            if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
            // A failed write, as when the child has closed its input, drops the rest of the input;
            // the output is still collected.
            if (n < 0 || pending.empty()) in.close_write();
        }
    }
    in.close_write();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 3 gives 3; death by a signal or a passed deadline gives -1.
    result.exit_code = !timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::filesystem::path built_program(const std::string& name) {
    const char* bin = std::getenv("TAVREL_BIN_DIR");
    if (bin == nullptr || *bin == '\0') {
        throw std::runtime_error("TAVREL_BIN_DIR is not set; run the tests through ctest");
    }
    return std::filesystem::path(bin) / name;
}

}  // namespace tavrel::test
