#pragma once

// The local side of every transfer: each planned file is written into a
// hidden staged sibling of its target, checked for its full size, given the
// remote modification time and then, with others in a batch, flushed to disk
// and moved to its final name. A transport only feeds bytes into a FileSink;
// every byte written to a local copy passes through FileSink::write.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/platform/staged_file.hpp"

namespace tavrel {

// Finished files are flushed to disk and given their names together, once
// this many are waiting or hold this many bytes, while the next files
// download.
inline constexpr std::size_t COMMIT_BATCH_FILES = 64;
inline constexpr std::uint64_t COMMIT_BATCH_BYTES = 256ull << 20;

// One file on its way to disk. Nothing appears under the target's name until
// LocalWriter::finish has accepted the file and its batch is committed.
class FileSink {
public:
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    FileSink(FileSink&&) noexcept = default;
    FileSink& operator=(FileSink&&) noexcept = default;
    // Removes the staged file unless it was finished.
    ~FileSink() = default;

    // The one place where the bytes of a copy are written.
    void write(std::span<const char> bytes);

    std::int64_t bytes_written() const { return _written; }
    std::int64_t expected_size() const { return _expected_size; }
    const std::string& remote_path() const { return _remote_path; }
    const std::filesystem::path& target() const { return _staged->final_path(); }

private:
    friend class LocalWriter;
    FileSink(std::unique_ptr<platform::StagedFile> staged, std::string remote_path,
             std::int64_t expected_size, std::int64_t remote_mtime);

    std::unique_ptr<platform::StagedFile> _staged;
    std::string _remote_path;
    std::int64_t _expected_size;
    std::int64_t _remote_mtime;
    std::int64_t _written = 0;
};

// The files of one transfer attempt. Files finished before a failure or a
// stop keep their place: commit() them on every path.
class LocalWriter {
public:
    // With `flush_to_disk`, each file reaches the disk before it takes its
    // final name, so a power cut never leaves a finished-looking file with
    // missing data.
    explicit LocalWriter(bool flush_to_disk)
        : _flush_to_disk(flush_to_disk), _batch(flush_to_disk) {}

    // A new staged file for `target`, creating its folder. Throws
    // std::filesystem::filesystem_error.
    FileSink open(const std::filesystem::path& target, std::string remote_path,
                  std::int64_t expected_size, std::int64_t remote_mtime);

    // Accepts a fully written file: throws RuntimeError when fewer or more
    // bytes arrived than expected; otherwise the staged file gets the remote
    // time and waits in the batch (in the background once the batch is full).
    void finish(FileSink&& sink);

    // Whether a finished file waits to take this final path.
    bool holds(const std::filesystem::path& target) const { return _batch.holds(target); }

    // Every finished file to disk and under its final name.
    void commit() { _batch.commit(); }

private:
    bool _flush_to_disk;
    platform::StagedBatch _batch;
};

// Gives a local file the remote modification time (whole seconds); a time of
// 0 or less, or a path that is not a regular file, is left alone.
void apply_remote_mtime(const std::filesystem::path& local_path, std::int64_t mtime);

}  // namespace tavrel
