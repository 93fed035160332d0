#pragma once

// Resuming a file whose copy was interrupted. The staged file of an
// unfinished copy keeps its hidden name, and beside it lies a small record:
// which card file it copies, that file's size and modification time, a
// length known to be on the device, and the XXH3-128 of exactly that many
// bytes as they arrived from the station. A record is written only after the
// staged file's data up to its length was flushed, so a crash or a power cut
// never leaves one that claims more than reached the disk.
//
// The next attempt, in this run or a later one, takes a staged file on only
// when the card file's size and time are unchanged and the recorded prefix
// reads back from the device with the recorded hash: a prefix damaged on
// disk is never carried on. The copy then continues at the recorded length,
// and the whole file's hash continues from the prefix's. Anything else
// discards the staged file and its record, with a line saying why.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/checksum/xxh128.hpp"

namespace tavrel::platform {
class FileReader;
}

namespace tavrel {

// What is known about a staged file of an interrupted copy.
struct ResumeRecord {
    std::string card_path;  // the card file's remote path
    std::int64_t card_size = 0;
    std::int64_t card_mtime = 0;  // whole seconds since the epoch
    std::uint64_t length = 0;     // bytes of the staged file known to be on the device
    std::string xxh128;           // of exactly those bytes, as they arrived

    bool operator==(const ResumeRecord&) const = default;
};

// A staged file's record is written again once this many more bytes have
// arrived, so that a crash loses at most about this much of a large file.
inline constexpr std::uint64_t RESUME_RECORD_STEP = 128ull << 20;

// The hidden record beside the staged file at `staged_path`:
// ".A001.MOV.tavrel-part" has ".A001.MOV.tavrel-resume".
std::filesystem::path resume_record_path(const std::filesystem::path& staged_path);
// Whether `file_name` is such a record's name.
bool is_resume_record_name(const std::filesystem::path& file_name);

// The record's text: one line of JSON, then the XXH3-128 of that line, so a
// record cut short or changed on disk is told from a sound one.
std::string encode_resume_record(const ResumeRecord& record);

// A record read back, or why it cannot be trusted.
struct RecordReading {
    std::optional<ResumeRecord> record;
    std::string problem;  // when there is no record: what was wrong
};
RecordReading decode_resume_record(std::string_view text);

// The record beside the staged file; nothing when there is none. Never
// throws: a record that cannot be read is a problem of the reading.
std::optional<RecordReading> read_resume_record(const std::filesystem::path& staged_path);

// Brings the staged file's bytes to the device by the staged file's own
// writer (a flush of its descriptor); throws when it cannot.
using FlushStaged = std::function<void()>;

// Records what is known about the staged file at `staged_path`: first
// `flush` brings its data to the device, then its size is checked to hold
// at least `record.length` bytes, and only then is the record written, under
// a temporary name, flushed and renamed over the previous one (owner-only on
// POSIX). A failure at any step leaves the previous record, which claims
// less. Throws std::filesystem::filesystem_error, or what `flush` throws.
void write_resume_record(const std::filesystem::path& staged_path, const ResumeRecord& record,
                         const FlushStaged& flush);

// Removes the record beside the staged file, if any. Called once the staged
// file took its final name, and before a staged file is thrown away, so a
// record never outlives the bytes it describes. Never throws.
void remove_resume_record(const std::filesystem::path& staged_path) noexcept;

// The staged files of interrupted copies anywhere below `folder` (links
// and folders under a staged name are not counted), in no particular order.
std::vector<std::filesystem::path> unfinished_copies(const std::filesystem::path& folder);

// Removes every staged file and every record below `folder` (and what an
// interrupted writing of a record left), each record before its staged
// file, once nothing there is to be resumed (the card was copied whole);
// answers how many staged files went. Nothing else is touched; what cannot
// be removed is left for the next time.
std::size_t remove_unfinished_copies(const std::filesystem::path& folder);

// Keeps one staged file's record up to date while its copy runs.
class ResumeRecorder {
public:
    // `recorded`: the length already recorded (a resumed copy's offset).
    ResumeRecorder(std::filesystem::path staged_path, std::string card_path, std::int64_t card_size,
                   std::int64_t card_mtime, std::uint64_t recorded = 0,
                   std::uint64_t step = RESUME_RECORD_STEP);

    // Whether the hasher took in a step's worth of bytes since the last record.
    bool due(const checksum::Xxh128Hasher& hasher) const;

    // Records the bytes `hasher` has taken in, which must be exactly the
    // staged file's bytes from its start (its count is the record's length,
    // its value the record's hash), after `flush`. Nothing is done when no
    // byte arrived since the last record. Throws as write_resume_record.
    void record(const checksum::Xxh128Hasher& hasher, const FlushStaged& flush);

    std::uint64_t recorded_length() const { return _recorded; }

private:
    std::filesystem::path _staged_path;
    ResumeRecord _record;
    std::uint64_t _recorded;
    std::uint64_t _step;
};

// The card file as the plan lists it now.
struct CardFile {
    std::string path;  // remote path, as recorded
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // 0 when unknown
};

// Why a staged file was thrown away.
enum class DiscardReason {
    NoRecord,          // a staged file without a record
    RecordDamaged,     // the record cannot be read or is not sound
    OtherFile,         // the record is of another card file
    CardTimeUnknown,   // the card file's time is not known
    CardChanged,       // the card file's size or time differs
    StagedShort,       // the staged file holds less than recorded
    PrefixUnreadable,  // the recorded bytes cannot be read back
    PrefixDamaged,     // the recorded bytes read back with another hash
};

struct ResumeDecision {
    // Set when the copy resumes: it has taken in the prefix, and the copy
    // goes on at offset == hasher->bytes_hashed().
    std::optional<checksum::Xxh128Hasher> hasher;
    std::uint64_t offset = 0;
    // Set when a staged file (or a record alone) was thrown away.
    std::optional<DiscardReason> discarded;
    // For the diagnostics log: the record's problem or the read's error.
    std::string detail;

    bool resumes() const { return hasher.has_value(); }
};

// Looks at what an interrupted copy left for `card` at `staged_path` and
// decides, before the staged file is opened for this copy:
// - nothing left: start from zero, nothing to say;
// - a sound record of this card file, unchanged, and the staged file holds
//   the recorded bytes: the staged file is cut to the recorded length, that
//   prefix is read back through `reader` (from the device) and hashed; with
//   the recorded hash the copy resumes at that length;
// - otherwise the record and the staged file are removed and the copy
//   starts from zero, with the reason.
// `on_read` hears the bytes of the prefix read back so far. Nothing is
// answered, and nothing removed, when a stop was requested before the
// prefix was read back (the staged file may already be cut to its recorded
// length, which the record still describes).
std::optional<ResumeDecision> decide_resume(
    const std::filesystem::path& staged_path, const CardFile& card,
    const platform::FileReader& reader, std::stop_token stop = {},
    const std::function<void(std::uint64_t bytes_read)>& on_read = {});

// The operator's lines: "Resuming CLIP/A001.MOV at 61.2 GB of 68.0 GB." and
// "Starting CLIP/A001.MOV again from the beginning: <why>.", with `name` the
// file as the operator knows it.
std::string resuming_line(std::string_view name, std::uint64_t offset, std::int64_t size);
std::string discarded_line(std::string_view name, DiscardReason reason);

}  // namespace tavrel
