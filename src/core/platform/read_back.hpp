#pragma once

// Reading a finished file back from the storage device, to prove that what
// reached the disk is what was written. A read served from the page cache
// would only show what the system still holds in memory, so the reader asks
// the system to bypass its cache where it allows that: on Linux the range's
// pending pages are first written to the device and waited for, then whole
// blocks are read straight from the device (O_DIRECT) and anything else
// after its clean cached pages were dropped (posix_fadvise
// POSIX_FADV_DONTNEED); on macOS the file is read with F_NOCACHE, on Windows
// with FILE_FLAG_NO_BUFFERING, in both cases after the file's flush.
//
// A large file need not wait for its flush: on Linux a stretch already
// written is read back from the device while the rest of the file still
// arrives (reads_back_while_written).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>

namespace tavrel::platform {

// Takes the bytes of a file piece by piece, in order.
using ChunkSink = std::function<void(std::span<const char>)>;

// A stretch of a file: `length` bytes from `offset`, or everything from
// `offset` on when `length` is 0.
struct FileRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The seam between a check and the file system: tests put a reader here that
// returns other bytes than the disk holds.
class FileReader {
public:
    virtual ~FileReader() = default;
    // Hands every byte of `range` of the file at `path` to `sink` (fewer
    // when the file ends first). Returns false when a stop was requested
    // before the end. Throws std::filesystem::filesystem_error.
    virtual bool read(const std::filesystem::path& path, FileRange range, const ChunkSink& sink,
                      std::stop_token stop) const = 0;

    // The whole file.
    bool read(const std::filesystem::path& path, const ChunkSink& sink,
              std::stop_token stop) const {
        return read(path, FileRange{}, sink, std::move(stop));
    }
};

// The reader that bypasses the page cache as described above. Safe to use
// from several threads at once. On Linux it first waits until the range's
// bytes have been written to the device, so that a file still open for
// writing can be read back from the disk up to what was written.
const FileReader& uncached_file_reader();

// Whether uncached_file_reader() reads from the device a stretch of a file
// that is still being written. Where it cannot, a file is read back only
// after its flush.
bool reads_back_while_written();

// The largest piece handed to a ChunkSink at once.
inline constexpr std::size_t READ_BACK_CHUNK_BYTES = 1 << 20;

}  // namespace tavrel::platform
