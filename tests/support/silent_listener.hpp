#pragma once

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes
// them) but never says anything: a station that hangs before the SSH greeting.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::test {

class SilentListener {
public:
    SilentListener() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(_fd, 8);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(_fd); }
    int port() const { return _port; }

private:
    int _fd;
    int _port;
};

}  // namespace tavrel::test
