/*
 * Runs the system's ssh and sftp against a station double with a password and no one at a
 * terminal. The constructor puts the password and a script that prints it into a fresh folder;
 * ssh() and sftp() then join options(), target() and environment() into one run_process call. The
 * station is held by reference and asked for its port each time, so it must outlive this object.
 * The script path in environment() works only while this object lives.
 */
#include "station_login.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tavrel::test {
namespace fs = std::filesystem;

StationLogin::StationLogin(const StationDouble& station)
    : StationLogin(station, station.password()) {}

StationLogin::StationLogin(const StationDouble& station, std::string_view password_text)
    : _station(station) {
    char templ[] = "/tmp/tavrel-login.XXXXXX";
    if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    _dir = templ;
    // The unnamed stream closes at the end of its statement, so the bytes are written out before
    // ssh can run the script.
    const fs::path password = _dir / "password";
    { std::ofstream(password, std::ios::binary) << password_text; }
    ::chmod(password.c_str(), 0600);
    const fs::path askpass = _dir / "askpass.sh";
    { std::ofstream(askpass) << "#!/bin/sh\ncat '" << password.string() << "'\n"; }
    ::chmod(askpass.c_str(), 0700);
}

StationLogin::~StationLogin() {
    std::error_code ec;
    fs::remove_all(_dir, ec);
}

std::string StationLogin::target() const { return _station.user() + "@" + _station.host(); }

std::vector<std::string> StationLogin::options(std::string_view port_flag,
                                               std::string_view cipher) const {
    // Only a password can log in, so a key of the user's cannot hide a wrong one. With no host key
    // on record, none can count as changed, which would make ssh refuse password login.
    std::vector<std::string> words{std::string(port_flag),
                                   std::to_string(_station.port()),
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "UserKnownHostsFile=/dev/null",
                                   "-o",
                                   "GlobalKnownHostsFile=/dev/null",
                                   "-o",
                                   "PreferredAuthentications=password",
                                   "-o",
                                   "PubkeyAuthentication=no",
                                   "-o",
                                   "LogLevel=ERROR"};
    if (!cipher.empty()) {
        words.emplace_back("-c");
        words.emplace_back(cipher);
    }
    return words;
}

std::vector<std::string> StationLogin::environment() const {
    return {"SSH_ASKPASS=" + (_dir / "askpass.sh").string(), "SSH_ASKPASS_REQUIRE=force",
            "DISPLAY=:0"};
}

ProcessResult StationLogin::ssh(std::string_view remote_command, std::string_view cipher) const {
    std::vector<std::string> argv{"ssh"};
    auto opts = options("-p", cipher);
    argv.insert(argv.end(), opts.begin(), opts.end());
    // The target follows the options because ssh takes what comes after the host as the remote
    // command.
    argv.push_back(target());
    argv.emplace_back(remote_command);
    return run_process(argv, environment());
}

ProcessResult StationLogin::sftp(std::string_view commands, std::string_view cipher) const {
    std::vector<std::string> argv{"sftp"};
    auto opts = options("-P", cipher);
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(target());
    return run_process(argv, environment(), commands);
}

}  // namespace tavrel::test
