#pragma once

// The far end of the stand-in ssh.exe (support/ssh_stand_in_main.cpp): a
// Windows program under Wine cannot start this machine's OpenSSH client, so
// the stand-in connects here on the loopback and this relay runs the real
// `ssh` with its arguments, carrying its standard input, output, error and
// exit status across. What the stand-in sends:
//
//   "TSR1", argument count, each argument (length + UTF-8 bytes), a byte
//   saying whether a password follows, the password (length + bytes); then
//   frames of its standard input: 'I' + length + bytes, and 'E' + 0 at its
//   end.
//
// What it gets back: 'O' (standard output) and 'R' (standard error) frames,
// then 'X' with the exit status as four bytes. Lengths are 32-bit little
// endian.
//
// The real ssh reads the password through an askpass script of the relay's
// own (owner-only files, never an argument); the Windows paths the engine
// gives (Z:/..., NUL) become this machine's.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.hpp"

namespace tavrel::test {

class SshRelay {
public:
    // Listens on 127.0.0.1 at a free port.
    SshRelay();
    // Ends every ssh still running and joins its threads.
    ~SshRelay();
    SshRelay(const SshRelay&) = delete;
    SshRelay& operator=(const SshRelay&) = delete;

    int port() const { return _port; }
    // The argument lists of the ssh runs so far, as this machine's ssh got them.
    std::vector<std::vector<std::string>> runs() const;
    // How many of them carried a password from the askpass program.
    int runs_with_password() const { return _with_password; }
    // How many real ssh processes run now.
    int running() const { return _running; }

private:
    void _accept(std::stop_token stop);
    void _serve(int connection, int number, std::stop_token stop);

    TempDir _helpers{"tavrel-ssh-relay"};
    int _listener = -1;
    int _port = 0;
    mutable std::mutex _mutex;
    std::vector<std::vector<std::string>> _runs;
    std::vector<std::jthread> _sessions;
    std::atomic<int> _with_password{0};
    std::atomic<int> _running{0};
    std::jthread _acceptor;
};

// A Windows path as ssh on this machine reads it: "NUL" is /dev/null and a
// Z: drive path (Wine's view of this machine's root) loses its drive, also
// inside an -o option's value.
std::string this_machine_argument(const std::string& windows_argument);

}  // namespace tavrel::test
