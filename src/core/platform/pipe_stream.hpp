#pragma once

// Reading the output streams of a child process by their descriptors.

#include <cstddef>
#include <span>

namespace tavrel::platform {

// Reads what the stream has, waiting for at least one byte; an interrupted
// read is retried. The byte count, 0 at the stream's end, -1 on an error.
std::ptrdiff_t read_stream(int fd, std::span<char> buffer);

// Closes the descriptor; errors are of no use to a reader that is done.
void close_stream(int fd) noexcept;

}  // namespace tavrel::platform
