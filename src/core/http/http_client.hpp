#pragma once

// A small blocking HTTP client over libcurl. Each request gets its own easy
// handle, so any number of threads may post at once through one Client.

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Timeouts {
    std::chrono::milliseconds connect{10000};
    // Whole request, from the first connection attempt to the last byte of
    // the reply: a server that accepts and then stalls is given up on.
    std::chrono::milliseconds transfer{10000};
};

struct Response {
    long status = 0;
    std::string body;

    bool ok() const { return status >= 200 && status < 300; }
};

// No HTTP reply at all: bad address, refused or failed connection, time-out,
// broken transfer. what() is libcurl's description of the problem.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Client {
public:
    explicit Client(Timeouts timeouts);

    // Posts body to url with the given headers and returns whatever status
    // the server answered, error statuses included. Redirects are not
    // followed; only http and https addresses are accepted.
    // Throws TransportError when no reply arrives, and when a stop request
    // ends the request first.
    Response post(const std::string& url, std::string_view body, const Headers& headers,
                  std::stop_token stop = {}) const;

    const Timeouts& timeouts() const { return _timeouts; }

private:
    Timeouts _timeouts;
};

}  // namespace tavrel::http
