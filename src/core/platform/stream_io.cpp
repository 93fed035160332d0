/*
 * Moves raw bytes through descriptors: a read takes what is there, a write goes on until all bytes
 * are out, and failures throw std::system_error built from errno. On POSIX a non-blocking
 * descriptor works too, since an empty read returns at once and a write without room polls and
 * retries. On Windows the waiting calls are stubs, so the read itself blocks.
 */
#include "core/platform/stream_io.hpp"

#if defined(_WIN32)
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tavrel::platform {

namespace {

constexpr std::chrono::milliseconds ROOM_WAIT_SLICE{200};

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

#if defined(_WIN32)

// Windows pipes have no readiness wait that select() understands; the relay
// there reads whole blocks and never waits for local input alongside the
// station.
ReadResult read_available(int fd, char* buffer, std::size_t size) {
    // The cap keeps the count within int, which _read returns.
    const int n = ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 30)));
    if (n < 0) throw_errno("read");
    return {static_cast<std::size_t>(n), n == 0};
}

bool wait_readable(int, std::chrono::milliseconds) { return true; }

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = ::_write(fd, bytes.data(),
                               static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 30)));
        if (n < 0) throw_errno("write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void SelectSet::add(int) {}

#else

ReadResult read_available(int fd, char* buffer, std::size_t size) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) return {static_cast<std::size_t>(n), false};
    if (n == 0) return {0, true};
    // Nothing read, yet not the end of the stream: the caller may ask again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
    throw_errno("read");
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A hangup or error also counts as ready, so the next read meets it; a timeout or interrupted
    // poll gives false.
    return ready > 0;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Without this wait a full pipe would make the loop spin.
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, static_cast<int>(ROOM_WAIT_SLICE.count()));
            continue;
        }
        if (n < 0) throw_errno("write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void SelectSet::add(int fd) {
    FD_SET(fd, &_set);
    // select() takes the highest descriptor plus one: adding 7 after 3 gives 8.
    _end = std::max(_end, fd + 1);
}

#endif

}  // namespace tavrel::platform
