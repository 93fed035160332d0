#pragma once

// A local file written under a hidden temporary name in its final folder and
// moved to its final name only when complete. Until then nothing is at the
// final path, so an interrupted copy never looks finished, and a file that
// is given up on disappears with its temporary name.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tavrel::platform {

class StagedFile {
public:
    // Creates (or empties) the temporary sibling of `final_path` at once.
    // With `durable`, the data is pushed towards the disk while it is written
    // and flushed before the move. Throws std::filesystem::filesystem_error.
    StagedFile(std::filesystem::path final_path, bool durable);
    // A file not committed is removed.
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    void write(const char* data, std::size_t size);
    std::uint64_t size_written() const { return _written; }
    const std::filesystem::path& temp_path() const { return _temp; }
    const std::filesystem::path& final_path() const { return _final; }

    // Flushes (when durable), closes and moves the file to its final path.
    // Something that appeared at the final path meanwhile is never replaced:
    // that is an error (file_exists) and the temporary file is removed.
    void commit();

    // The hidden name used for `final_path`: ".<name>.tavrel-part", or a
    // shorter name of the same kind when that would be too long.
    static std::filesystem::path temp_path_for(const std::filesystem::path& final_path);

private:
    void _discard() noexcept;

    std::filesystem::path _final;
    std::filesystem::path _temp;
    bool _durable;
    int _fd = -1;
    std::uint64_t _written = 0;
    std::uint64_t _writeback_from = 0;
};

}  // namespace tavrel::platform
