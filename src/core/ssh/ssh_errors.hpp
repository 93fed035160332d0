#pragma once

// Failures of the SSH layer. Classifying them for the operator is the
// engine's business; each carries the library's (or the system's) own text
// as what(), which the engine uses as the detail of its messages.

#include <stdexcept>
#include <string>
#include <system_error>

namespace tavrel::ssh {

// A failure of the SSH protocol or a refusal by the server.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server refused the user name and password.
class AuthenticationError : public Error {
public:
    using Error::Error;
};

// The server's host key differs from the one recorded for the host.
class HostKeyError : public Error {
public:
    using Error::Error;
};

// The SFTP server answered a request with an error status (SSH_FX_*).
class SftpError : public Error {
public:
    SftpError(int status, const std::string& detail) : Error(detail), _status(status) {}
    int status() const { return _status; }
    bool no_such_file() const { return _status == 2; }

private:
    int _status;
};

// A network or operating-system failure: the name does not resolve, the
// connection is refused, reset or times out, or it was shut down on purpose
// (Session::abort). what() is the detail text alone.
class NetworkError : public std::system_error {
public:
    NetworkError(std::error_code code, const std::string& detail)
        : std::system_error(code, detail), _detail(detail) {}
    NetworkError(std::errc code, const std::string& detail)
        : NetworkError(std::make_error_code(code), detail) {}
    const char* what() const noexcept override { return _detail.c_str(); }

private:
    std::string _detail;
};

}  // namespace tavrel::ssh
