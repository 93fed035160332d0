#pragma once

// Reading a finished file back from the storage device, to prove that what
// reached the disk is what was written. A read served from the page cache
// would only show what the system still holds in memory, so the reader asks
// the system to bypass its cache where it allows that: on Linux the file's
// clean cached pages are dropped before the read (posix_fadvise
// POSIX_FADV_DONTNEED; pages not yet written back cannot be dropped, which is
// why a read-back comes after the flush), on macOS the file is read with
// F_NOCACHE, on Windows with FILE_FLAG_NO_BUFFERING.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>

namespace tavrel::platform {

// Takes the bytes of a file piece by piece, in order.
using ChunkSink = std::function<void(std::span<const char>)>;

// The seam between a check and the file system: tests put a reader here that
// returns other bytes than the disk holds.
class FileReader {
public:
    virtual ~FileReader() = default;
    // Hands every byte of the file at `path` to `sink`. Returns false when a
    // stop was requested before the end. Throws
    // std::filesystem::filesystem_error.
    virtual bool read(const std::filesystem::path& path, const ChunkSink& sink,
                      std::stop_token stop) const = 0;
};

// The reader that bypasses the page cache as described above. Safe to use
// from several threads at once.
const FileReader& uncached_file_reader();

// The largest piece handed to a ChunkSink at once.
inline constexpr std::size_t READ_BACK_CHUNK_BYTES = 1 << 20;

}  // namespace tavrel::platform
