#pragma once

// Local descriptors (pipes, a terminal) that a remote command is joined to,
// and the descriptor set the SSH library's select() takes for them.

#include <chrono>
#include <cstddef>
#include <string_view>

#if defined(_WIN32)
#include <winsock2.h>  // fd_set; its select() takes sockets only
#else
#include <sys/select.h>
#endif

namespace tavrel::platform {

struct ReadResult {
    std::size_t size = 0;  // bytes placed in the buffer
    bool end = false;      // the writer has closed its end
};

// Reads what `fd` holds now, up to `size` bytes. Nothing and no end when a
// non-blocking descriptor has nothing yet or a signal interrupted the read.
// Throws std::system_error when the descriptor fails.
ReadResult read_available(int fd, char* buffer, std::size_t size);

// True when `fd` has bytes or its end within `timeout`.
bool wait_readable(int fd, std::chrono::milliseconds timeout);

// Writes every byte, waiting for room where the reader made the descriptor
// non-blocking (rsync does that to its pipes). Throws std::system_error.
void write_all(int fd, std::string_view bytes);

// The local descriptors one select() call waits on besides the SSH library's.
class SelectSet {
public:
    SelectSet() { FD_ZERO(&_set); }
    void add(int fd);
    fd_set* set() { return &_set; }
    // One past the highest descriptor added, as select() wants it.
    int end() const { return _end; }

private:
    fd_set _set;
    int _end = 0;
};

}  // namespace tavrel::platform
