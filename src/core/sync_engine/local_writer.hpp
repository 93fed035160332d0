#pragma once

// The local side of every transfer: each planned file is written into a
// hidden staged sibling of its target, checked for its full size, given the
// remote modification time and then, with others in a batch, flushed to disk
// and moved to its final name. A transport only feeds bytes into a FileSink;
// every byte written to a local copy passes through FileSink::write, which
// also hashes it. Each file can be read back from the disk and hashed again;
// a file whose hashes differ never takes its name. Where the platform reads
// a file back from the device before its flush, a large file is read back
// behind its writer, a stretch at a time, and the batch's files are read
// back together right after the batch flush, several at a time on threads
// of the writer's own, while the next files arrive; the batch's check then
// only collects the results. Elsewhere each file is read back after the
// batch flush, one after another.
//
// A card may go to several destinations (drives) at once: the file's bytes
// arrive once, are hashed once and are written to a staged file in each
// destination that needs the file; each destination has its own batch, flush
// and read-back against the one stream hash. While another destination is
// still healthy, a destination that fails (full, read-only, a read-back that
// differs) is only marked failed: its staged file goes and the copy goes on
// to the others. The failure of the last healthy one is raised as before.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/checksum/xxh128.hpp"
#include "core/errors.hpp"
#include "core/platform/staged_file.hpp"
#include "core/sync_engine/staged_resume.hpp"

namespace tavrel::platform {
class FileReader;
}

namespace tavrel {

class ReadBehind;
class ReadBackQueue;

// Finished files are flushed to disk and given their names together, once
// this many are waiting or hold this many bytes, while the next files
// download.
inline constexpr std::size_t COMMIT_BATCH_FILES = 64;
inline constexpr std::uint64_t COMMIT_BATCH_BYTES = 256ull << 20;

// A file is read back behind its writer once it holds this many bytes, in
// stretches of READ_BEHIND_STEP.
inline constexpr std::uint64_t READ_BEHIND_FROM = 64ull << 20;
inline constexpr std::uint64_t READ_BEHIND_STEP = 16ull << 20;

// Finished files read back at once, at most; more wait their turn.
inline constexpr std::size_t READ_BACKS_IN_FLIGHT = 4;

// How the writer proves its copies.
struct CopyChecks {
    // Each file is hashed (XXH3-128) as its bytes arrive.
    bool hash = true;
    // With a reader, each file is read back through it, hashed again and
    // compared before it takes its name; a stop ends the read-back, and the
    // finished file still takes its name, recorded as not read back.
    const platform::FileReader* read_back = nullptr;
    // Whether the reader reads from the disk a file not yet flushed
    // (platform::reads_back_while_written): then a file of this size or
    // more is read back while it is written, and the smaller ones of a
    // batch all at once after its flush; otherwise each file after its
    // batch flush, in turn.
    bool read_behind = false;
    std::uint64_t read_behind_from = READ_BEHIND_FROM;
    std::uint64_t read_behind_step = READ_BEHIND_STEP;
    std::stop_token stop;
};

// A file that passed its checks and took its name.
struct WrittenFile {
    std::filesystem::path target;
    std::size_t destination = 0;  // 0: the first destination (the local folder)
    std::int64_t size = 0;
    std::int64_t remote_mtime = 0;
    std::string xxh128;      // empty when hashing is off
    bool read_back = false;  // the bytes on disk gave the same hash
};

// The operator's line for a copy whose bytes on disk differ from the bytes
// that arrived.
std::string checksum_mismatch_message(const std::filesystem::path& target, std::string_view copied,
                                      std::string_view on_disk);

// A copy whose bytes on disk differ from the bytes that arrived.
class ReadBackMismatch : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// One destination's copy of a planned file.
struct CopyTarget {
    std::size_t destination = 0;
    std::filesystem::path path;
};

// Why a destination can take no more of the card, as the operator reads it
// after the destination's folder ("is full", "is read-only", ...).
std::string destination_failure_text(const std::exception& error);
inline constexpr const char* DESTINATION_NOT_MOUNTED_TEXT = "is not mounted";

class LocalWriter;

// One file on its way to disk. Nothing appears under the target's name until
// LocalWriter::finish has accepted the file and its batch is committed.
class FileSink {
public:
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    FileSink(FileSink&&) noexcept;
    FileSink& operator=(FileSink&&) noexcept;
    // Removes the staged file unless it was finished, or, when the copy is
    // hashed and the card file's time known, keeps it with a record of the
    // bytes that reached the device, for a later copy to go on with.
    ~FileSink();

    // The one place where the bytes of a copy are written.
    void write(std::span<const char> bytes);

    // Counted from the file's start, a resumed copy's prefix included.
    std::int64_t bytes_written() const { return _written; }
    // The XXH3-128 of the bytes so far; empty when the copy is not hashed.
    std::string hash() const { return _hasher ? _hasher->hex() : std::string(); }
    // Where this copy took up an interrupted one; 0 from the start.
    std::uint64_t resumed_from() const { return _resumed_from; }
    std::int64_t expected_size() const { return _expected_size; }
    const std::string& remote_path() const { return _remote_path; }
    // The target the file was planned under (its first destination's path).
    const std::filesystem::path& target() const { return _target; }

private:
    friend class LocalWriter;
    // One destination's staged file, read back behind the writer.
    struct Output {
        std::size_t destination = 0;
        std::unique_ptr<platform::StagedFile> staged;
        // Declared after the staged file, so that it ends its reading first.
        std::unique_ptr<ReadBehind> behind;
    };
    FileSink(LocalWriter& writer, std::filesystem::path target, std::string remote_path,
             std::int64_t expected_size, std::int64_t remote_mtime, CopyChecks checks);
    // Records the bytes that reached the device, after a flush.
    void _record_progress();
    void _write_to(Output& output, std::span<const char> bytes);

    LocalWriter* _writer;
    std::filesystem::path _target;
    std::vector<Output> _outputs;
    std::string _remote_path;
    std::int64_t _expected_size;
    std::int64_t _remote_mtime;
    std::int64_t _written = 0;
    std::uint64_t _resumed_from = 0;
    std::optional<checksum::Xxh128Hasher> _hasher;
    // Only a file on its way to one destination is recorded for a resume.
    std::optional<ResumeRecorder> _recorder;
    CopyChecks _checks;
};

// The files of one transfer attempt. Files finished before a failure or a
// stop keep their place: commit() them on every path.
class LocalWriter {
public:
    // With `flush_to_disk`, each file reaches the disk before it takes its
    // final name, so a power cut never leaves a finished-looking file with
    // missing data. `checks` say how the copies are proven.
    // `destinations` counts the drives the card goes to, the first included.
    explicit LocalWriter(bool flush_to_disk, CopyChecks checks = {}, std::size_t destinations = 1);
    // Waits for a batch in flight; files not committed are removed.
    ~LocalWriter();
    LocalWriter(const LocalWriter&) = delete;
    LocalWriter& operator=(const LocalWriter&) = delete;

    // Where the file planned under `target` goes: to each listed
    // destination's path (its first destination only when listed). A target
    // without a route goes to itself in the first destination.
    void route(const std::filesystem::path& target, std::vector<CopyTarget> copies);

    // Marks a destination failed before or during the copy: nothing more is
    // written to it. `reason` follows its folder in the operator's line.
    void fail_destination(std::size_t destination, std::string reason);
    // The destinations that failed, with their reasons.
    std::map<std::size_t, std::string> failed_destinations() const;

    // What an interrupted copy left for `target` (decide_resume, with the
    // writer's reader and stop): whether the copy of `card` goes on from it.
    // A copy that is not hashed never resumes; what was left is emptied when
    // the file is opened. Nothing after a stop.
    std::optional<ResumeDecision> resume_decision(const std::filesystem::path& target,
                                                  const CardFile& card) const;

    // A new staged file for `target`, creating its folder, or with a
    // decision that resumes, the staged file of the interrupted copy, taken
    // up where the decision says. With a route, one staged file in each
    // healthy destination listed; only a file going to one destination
    // resumes. Throws std::filesystem::filesystem_error when no healthy
    // destination is left.
    FileSink open(const std::filesystem::path& target, std::string remote_path,
                  std::int64_t expected_size, std::int64_t remote_mtime,
                  ResumeDecision resume = {});

    // Accepts a fully written file: the staged file gets the remote time and
    // waits in the batch (in the background once the batch is full). When
    // more or fewer bytes arrived than the scan listed, the file changed since
    // the scan; `remote_size_now`, its size asked again after the read,
    // decides: fewer bytes than that (or no answer) fail the file with a
    // RuntimeError, otherwise what the read delivered is kept. Answers
    // whether the size differed from the listed one.
    bool finish(FileSink&& sink, std::optional<std::int64_t> remote_size_now = std::nullopt);

    // A file that another program (rsync) placed under its final name.
    struct PlacedFile {
        std::filesystem::path target;
        std::int64_t remote_mtime = 0;
    };
    // Takes files another program placed into the writer's record: they are
    // brought to the disk (with `flush_to_disk`) and then hashed from where
    // they lie, read from the device as a read-back is. No stream's hash
    // exists to compare with, so they are not recorded as read back. A stop
    // ends the reading, and the files not yet read are not recorded. Throws
    // RuntimeError for a file that is not there, and
    // std::filesystem::filesystem_error.
    void adopt_placed(std::span<const PlacedFile> files);

    // Whether a finished file waits to take this final path.
    bool holds(const std::filesystem::path& target) const;

    // Every finished file to disk and under its final name. Throws
    // ReadBackMismatch (with checksum_mismatch_message) for a file whose
    // read-back differs, after the others are in place, unless another
    // destination is still healthy: then that destination is marked failed.
    void commit();

    // The files that passed their checks, in the order they did.
    std::vector<WrittenFile> written() const;

private:
    friend class FileSink;
    // Runs on the committing thread, which may be the batch's own.
    void _check(const platform::StagedFile& file);
    // A batch's file reached the disk: its read-back may start.
    void _flushed(const platform::StagedFile& file);
    // A destination met `error`: marked failed while another one is still
    // healthy, otherwise the error is raised again (call inside a catch).
    void _destination_failed(std::size_t destination, const std::exception& error);
    bool _failed(std::size_t destination) const;
    // The copies of the file planned under `target`, failed destinations
    // left out.
    std::vector<CopyTarget> _copies_of(const std::filesystem::path& target) const;

    // A finished file on its way through the batch.
    struct Pending {
        WrittenFile file;
        std::unique_ptr<ReadBehind> behind;  // what was read back so far
        // The read-back under way since the file was finished, if any: the
        // hash of the bytes on disk, none when a stop ended the reading.
        std::future<std::optional<std::string>> reading;
    };

    bool _flush_to_disk;
    CopyChecks _checks;
    std::size_t _destinations;
    // Set on the transport's thread only (plan, open).
    std::map<std::filesystem::path, std::vector<CopyTarget>> _routes;
    mutable std::mutex _records_lock;
    std::map<std::filesystem::path, Pending> _finished;  // by staged path
    std::vector<WrittenFile> _written;
    std::map<std::size_t, std::string> _failures;  // by destination
    std::unique_ptr<ReadBackQueue> _reading;       // outlives the batches' flight
    // One per destination; last: their flight uses the fields above.
    std::vector<std::unique_ptr<platform::StagedBatch>> _batches;
};

// Gives a local file the remote modification time (whole seconds); a time of
// 0 or less, or a path that is not a regular file, is left alone.
void apply_remote_mtime(const std::filesystem::path& local_path, std::int64_t mtime);

}  // namespace tavrel
