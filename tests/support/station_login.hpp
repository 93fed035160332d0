#pragma once

// The system's OpenSSH client logged in to a StationDouble by password: the
// password reaches ssh, sftp and scp through an askpass script in a private
// temp folder (never an argument). Host keys are neither checked nor
// recorded: a test that restarts the station with a new key still logs in,
// and the user's own ~/.ssh is never touched.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "station_double.hpp"

namespace tavrel::test {

class StationLogin {
public:
    explicit StationLogin(const StationDouble& station);
    // Logs in with another password than the station's.
    StationLogin(const StationDouble& station, std::string_view password);
    ~StationLogin();
    StationLogin(const StationLogin&) = delete;
    StationLogin& operator=(const StationLogin&) = delete;

    // "user@127.0.0.1"
    std::string target() const;
    // Options for ssh, sftp and scp (port flag differs: -p for ssh, -P else),
    // with an explicit cipher when one is given.
    std::vector<std::string> options(std::string_view port_flag,
                                     std::string_view cipher = {}) const;
    // The environment that makes OpenSSH take the password from the script.
    std::vector<std::string> environment() const;

    ProcessResult ssh(std::string_view remote_command, std::string_view cipher = {}) const;
    // sftp with its commands on standard input (its -b forbids password login).
    ProcessResult sftp(std::string_view commands, std::string_view cipher = {}) const;

private:
    const StationDouble& _station;
    std::filesystem::path _dir;
};

}  // namespace tavrel::test
