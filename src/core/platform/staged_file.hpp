#pragma once

// Local files written under a hidden temporary name in their final folder
// and moved to their final names only when complete and on disk. Until then
// nothing is at the final path, so neither an interrupted copy nor a power
// cut leaves a finished-looking file with missing data.
//
// Flushing costs a disk round trip per call, which would dominate a card of
// small files; a StagedBatch flushes many finished files in one go before
// moving them into place.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <span>
#include <vector>

namespace tavrel::platform {

class StagedFile {
public:
    // Creates (or empties) the temporary sibling of `final_path` at once.
    // With `durable`, the data is pushed towards the disk while it is written
    // and flushed before the move. With `resume_at`, the temporary sibling an
    // interrupted copy left, which must hold exactly that many bytes, is kept
    // and written on from there. Throws std::filesystem::filesystem_error.
    StagedFile(std::filesystem::path final_path, bool durable, std::uint64_t resume_at = 0);
    // A file not committed is removed, unless keep() was called.
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    void write(const char* data, std::size_t size);
    // Brings what was written so far to the device, durable or not, so that
    // a record of it may claim it. Throws std::filesystem::filesystem_error.
    void flush();
    // Leaves the temporary file where it is when this object goes, for a
    // later copy to go on with.
    void keep() { _keep = true; }
    // A file that describes the temporary one (its resume record): it goes
    // when the file takes its final name or is thrown away, so that it never
    // outlives the bytes it describes.
    void set_companion(std::filesystem::path path) { _companion = std::move(path); }
    std::uint64_t size_written() const { return _written; }
    const std::filesystem::path& temp_path() const { return _temp; }
    const std::filesystem::path& final_path() const { return _final; }
    bool durable() const { return _durable; }

    // The modification time (seconds since the epoch) the file gets once it
    // is closed, before it takes its final name: set while it is open, the
    // time would not last on Windows, where closing a written file stamps it.
    void set_modification_time(std::int64_t seconds) { _mtime = seconds; }

    // Flushes (when durable), closes and moves the file to its final path.
    // Something that appeared at the final path meanwhile is never replaced:
    // that is an error (file_exists) and the temporary file is removed.
    void commit();

    // The hidden name used for `final_path`: ".<name>.tavrel-part", or a
    // shorter name of the same kind when that would be too long.
    static std::filesystem::path temp_path_for(const std::filesystem::path& final_path);
    // Whether `file_name` is such a hidden name.
    static bool is_temp_name(const std::filesystem::path& file_name);

private:
    friend class StagedBatch;
    // Closes and moves the file without flushing anything.
    void _move_into_place();
    void _discard() noexcept;

    void _remove_companion() noexcept;

    std::filesystem::path _final;
    std::filesystem::path _temp;
    std::filesystem::path _companion;
    bool _durable;
    bool _keep = false;
    int _fd = -1;
    std::uint64_t _written = 0;
    std::uint64_t _writeback_from = 0;
    std::int64_t _mtime = 0;
};

// Finished files waiting to be flushed together and moved into place.
//
// A flush waits for the disk; commit_in_background() lets that wait overlap
// with the next downloads. At most one batch is in flight: handing over the
// next one, or commit(), first waits for it and raises its error.
class StagedBatch {
public:
    // Looks at a finished file once the batch flush has brought it to the
    // disk, before it takes its final name; by throwing it keeps the file
    // from ever taking that name. Runs on the thread that commits, which for
    // commit_in_background() is another thread than the caller's.
    using FileCheck = std::function<void(const StagedFile& file)>;
    // Sees each file of a batch right after the batch flush, before any of
    // them is checked: work that wants the files on the disk can start for
    // all of them at once. Runs on the committing thread; must not throw.
    using FlushedHook = std::function<void(const StagedFile& file)>;

    explicit StagedBatch(bool durable, FileCheck check = {}, FlushedHook flushed = {})
        : _durable(durable), _check(std::move(check)), _flushed(std::move(flushed)) {}
    // Waits for a batch in flight; files still waiting are removed.
    ~StagedBatch();
    StagedBatch(const StagedBatch&) = delete;
    StagedBatch& operator=(const StagedBatch&) = delete;

    void add(std::unique_ptr<StagedFile> file);
    // Whether a waiting file, or one in flight, is to take this final path.
    bool holds(const std::filesystem::path& final_path) const;
    // The files waiting, not counting those in flight.
    std::size_t size() const { return _files.size(); }
    std::uint64_t bytes() const { return _bytes; }

    // Flushes every waiting file (when durable), checks each, moves each to
    // its final path and flushes the folders; a batch in flight is finished
    // first. A file that fails its check or cannot take its name is removed;
    // the first such error is raised once the others are in place.
    void commit();

    // Does what commit() does for the waiting files on another thread and
    // returns at once, after the previous batch in flight has finished.
    void commit_in_background();

private:
    // Waits for the batch in flight and raises its error.
    void _finish_flight();
    static void _commit_files(std::vector<std::unique_ptr<StagedFile>> files, bool durable,
                              const FileCheck& check, const FlushedHook& flushed);

    bool _durable;
    FileCheck _check;
    FlushedHook _flushed;
    std::vector<std::unique_ptr<StagedFile>> _files;
    std::set<std::filesystem::path> _targets;
    std::uint64_t _bytes = 0;
    std::future<void> _flight;
    std::set<std::filesystem::path> _flight_targets;
};

// Brings files that another program wrote under their final names (rsync),
// and those names, to the disk, as a StagedBatch does for its own files.
// Throws std::filesystem::filesystem_error.
void flush_placed_files(std::span<const std::filesystem::path> paths);

// Removes the staged files that a copy ended by a crash or a power cut left
// anywhere below `folder`, and answers how many went. Nothing else is
// touched; a file that cannot be removed is left for the next time.
std::size_t remove_stale_staged_files(const std::filesystem::path& folder);

}  // namespace tavrel::platform
