#include "core/platform/pipe_stream.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace tavrel::platform {

std::ptrdiff_t read_stream(int fd, std::span<char> buffer) {
#ifdef _WIN32
    // The C runtime's descriptors of the child's pipes; _read takes at most
    // an unsigned int.
    const unsigned size =
        buffer.size() > 0x7fffffffu ? 0x7fffffffu : static_cast<unsigned>(buffer.size());
    return _read(fd, buffer.data(), size);
#else
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
#endif
}

void close_stream(int fd) noexcept {
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
}

}  // namespace tavrel::platform
