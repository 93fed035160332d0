/*
 * Keeps a small record beside a staged file and decides from it whether an interrupted copy can be
 * carried on. While a copy runs, ResumeRecorder passes its hasher's count and value to
 * write_resume_record, which flushes the staged file, checks its size and replaces the record in
 * one step. On the next attempt decide_resume reads the record, compares it with the card file and
 * hashes the staged prefix again. Failures on the reading path become a problem text or a
 * DiscardReason. The only state shared between the two paths is on disk: the staged file and its
 * record, tied together by resume_record_path.
 */
#include "core/sync_engine/staged_resume.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/job_figures.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/read_back.hpp"
#include "core/platform/staged_file.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* STAGED_SUFFIX = ".tavrel-part";
constexpr const char* RECORD_SUFFIX = ".tavrel-resume";
// Format and version are compared for equality when a record is read, so a raised version makes
// every earlier record unsound and those copies start from zero.
constexpr const char* RECORD_FORMAT = "tavrel-resume-record";
constexpr int RECORD_VERSION = 1;
// A sound record is a few hundred bytes; anything much larger is not one,
// and is not read into memory whole.
constexpr std::uintmax_t LONGEST_RECORD = 64 * 1024;

// Compares native strings, so no conversion is needed where paths are wide. The size test comes
// first because the subtraction would wrap for a text shorter than the tail.
bool ends_with(const fs::path::string_type& text, const fs::path::string_type& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// 128 bits at four bits a digit give 32 digits. Only lower case passes, because decide_resume
// later compares the value as text.
bool is_hex_digest(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

RecordReading problem(std::string text) { return {std::nullopt, std::move(text)}; }

// The record's fields from its JSON line, each checked for its kind and
// range.
RecordReading record_from_json(const json& body) {
    if (!body.is_object()) return problem("the record is not an object");
    const auto format = body.find("format");
    if (format == body.end() || *format != RECORD_FORMAT) return problem("not a resume record");
    const auto version = body.find("version");
    if (version == body.end() || *version != RECORD_VERSION)
        return problem("a resume record of another version");

    const auto field = [&body](const char* name) -> const json* {
        const auto it = body.find(name);
        return it == body.end() ? nullptr : &*it;
    };
    const json* card_path = field("card_path");
    const json* card_size = field("card_size");
    const json* card_mtime = field("card_mtime");
    const json* length = field("length");
    const json* xxh128 = field("xxh128");
    // Each check goes in the order present, right kind, right value. The order matters: taking a
    // value of the wrong kind throws in the JSON library, and the reader would then be told the
    // record is not JSON instead of which field is wrong.
    if (!card_path || !card_path->is_string() || card_path->get_ref<const std::string&>().empty())
        return problem("no card path");
    // An unsigned number too large for 64 signed bits turns negative in the conversion and is
    // refused here too: 9223372036854775808 becomes -9223372036854775808.
    if (!card_size || !card_size->is_number_integer() || card_size->get<std::int64_t>() < 0)
        return problem("no card file size");
    // Zero and negative times pass here; decide_resume turns them down under a reason of their
    // own, CardTimeUnknown.
    if (!card_mtime || !card_mtime->is_number_integer())
        return problem("no card file modification time");
    // The parser keeps non-negative integers as unsigned and negative ones as signed, so -5 fails
    // the kind test. A length of zero would leave nothing to resume.
    if (!length || !length->is_number_unsigned() || length->get<std::uint64_t>() == 0)
        return problem("no length on the device");
    if (!xxh128 || !xxh128->is_string() || !is_hex_digest(xxh128->get<std::string>()))
        return problem("no XXH3-128 value");

    ResumeRecord record{card_path->get<std::string>(), card_size->get<std::int64_t>(),
                        card_mtime->get<std::int64_t>(), length->get<std::uint64_t>(),
                        xxh128->get<std::string>()};
    // The cast cannot wrap, since a negative card size was refused above. Equality is allowed: all
    // bytes may have arrived before the staged file took its final name.
    if (record.length > static_cast<std::uint64_t>(record.card_size))
        return problem("a length beyond the card file's size");
    return {std::move(record), {}};
}

}  // namespace

fs::path resume_record_path(const fs::path& staged_path) {
    const fs::path file_name = staged_path.filename();
    const fs::path::string_type& name = file_name.native();
    const fs::path staged_suffix(STAGED_SUFFIX);
    fs::path record_name;
    // A name without the staged suffix is kept whole, so "x.bin" gets the record
    // "x.bin.tavrel-resume".
    if (ends_with(name, staged_suffix.native())) {
        record_name = fs::path(name.substr(0, name.size() - staged_suffix.native().size()));
    } else {
        record_name = file_name;
    }
    record_name += RECORD_SUFFIX;
    return staged_path.parent_path() / record_name;
}

bool is_resume_record_name(const fs::path& file_name) {
    const fs::path::string_type& name = file_name.native();
    const fs::path suffix(RECORD_SUFFIX);
    // The suffix has 14 characters, so at least 16 are required: a leading dot, one character of a
    // name, and the suffix. ".a.tavrel-resume" passes, the bare suffix does not.
    return name.size() > suffix.native().size() + 1 && name.front() == '.' &&
           ends_with(name, suffix.native());
}

std::string encode_resume_record(const ResumeRecord& record) {
    const json body = {
        {"format", RECORD_FORMAT},         {"version", RECORD_VERSION},
        {"card_path", record.card_path},   {"card_size", record.card_size},
        {"card_mtime", record.card_mtime}, {"length", record.length},
        {"xxh128", record.xxh128},
    };
    // A card path that is not valid UTF-8 comes out altered and then names
    // no card file: such a copy starts again rather than fail here.
    const std::string line = body.dump(-1, ' ', false, json::error_handler_t::replace);
    // The hash covers the JSON without its newline, and decode_resume_record must hash the same
    // bytes. A newline inside the card path is escaped by the dump, so the first raw newline in
    // the text ends the JSON.
    return line + "\n" + checksum::xxh128_hex(line) + "\n";
}

RecordReading decode_resume_record(std::string_view text) {
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string_view::npos) return problem("the record is cut short");
    const std::string_view line = text.substr(0, first_end);
    const std::string_view rest = text.substr(first_end + 1);
    // What follows the JSON line must be exactly 33 characters: 32 hex digits and the closing
    // newline. A record that lost only that last newline has 32 and counts as cut short.
    if (rest.size() != 33 || rest.back() != '\n')
        return problem(rest.size() < 33 ? "the record is cut short" : "the record runs on");
    if (rest.substr(0, 32) != checksum::xxh128_hex(line))
        return problem("the record does not match its check value");
    // Parsing comes after the check value matched, yet a matching line may still not be JSON, so
    // the library's exceptions are turned into a problem here.
    try {
        return record_from_json(json::parse(line));
    } catch (const json::exception&) {
        return problem("the record is not JSON");
    }
}

std::optional<RecordReading> read_resume_record(const fs::path& staged_path) {
    const fs::path path = resume_record_path(staged_path);
    std::error_code error;
    // The link itself is examined, not its target, so a link under the record's name fails the
    // plain file test below.
    const fs::file_status status = fs::symlink_status(path, error);
    // Asked before the error is looked at, because a missing file may set the error code as well,
    // and a missing record is an ordinary answer, not a problem.
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (error) return problem("the record cannot be examined: " + error.message());
    if (status.type() != fs::file_type::regular) return problem("the record is not a plain file");
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return problem("the record cannot be examined: " + error.message());
    if (size > LONGEST_RECORD) return problem("the record is far too large");
    // Binary mode keeps the bytes as written; a translated line end would change the text that is
    // measured and hashed.
    std::ifstream in(path, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad() || !in.is_open()) return problem("the record cannot be read");
    return decode_resume_record(text);
}

void write_resume_record(const fs::path& staged_path, const ResumeRecord& record,
                         const FlushStaged& flush) {
    flush();
    // The record may only claim what the flushed file holds.
    const std::uintmax_t on_disk = fs::file_size(staged_path);
    // A longer file is accepted, since decide_resume cuts whatever lies past the recorded length.
    // With 200 bytes on disk a record of 300 is refused, and the previous record stays in place.
    if (on_disk < record.length) {
        throw fs::filesystem_error(
            fmt::format("cannot record {} bytes of a staged file that holds {}", record.length,
                        on_disk),
            staged_path, std::make_error_code(std::errc::invalid_argument));
    }
    platform::replace_file_atomically(resume_record_path(staged_path),
                                      encode_resume_record(record));
}

void remove_resume_record(const fs::path& staged_path) noexcept {
    try {
        std::error_code ignored;
        fs::remove(resume_record_path(staged_path), ignored);
    } catch (...) {
        // Building the name may allocate; a record left behind is found
        // unsound or foreign later, never trusted.
    }
}

namespace {

// Calls `visit` for each entry below `folder` whose name `wanted` accepts
// and that is a plain file, not a link.
template <typename Wanted, typename Visit>
void for_each_file_named(const fs::path& folder, Wanted wanted, Visit visit) {
    // An error while opening the folder or stepping on ends the walk quietly, so callers may have
    // seen only part of the tree. Folders that deny access are passed over.
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                        error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!wanted(it->path().filename())) continue;
        std::error_code ignored;
        // The link test is needed on its own, because the regular file test follows a link and
        // would accept one that points to a plain file.
        if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
        visit(it->path());
    }
}

}  // namespace

std::vector<fs::path> unfinished_copies(const fs::path& folder) {
    std::vector<fs::path> found;
    for_each_file_named(folder, platform::StagedFile::is_temp_name,
                        [&](const fs::path& path) { found.push_back(path); });
    return found;
}

std::size_t remove_unfinished_copies(const fs::path& folder) {
    // With the records go the temporary files of records whose writing a
    // crash interrupted: hidden names that carry the record's suffix inside.
    const auto record_or_leftover = [](const fs::path& file_name) {
        const fs::path::string_type& name = file_name.native();
        // The added dot tells a leftover from a finished record: ".A001.MOV.tavrel-resume.x1"
        // contains ".tavrel-resume.", while a record's own name ends before that dot and is caught
        // by the first test.
        const fs::path inner = fs::path(RECORD_SUFFIX) += ".";
        return is_resume_record_name(file_name) ||
               (!name.empty() && name.front() == '.' &&
                name.find(inner.native()) != fs::path::string_type::npos);
    };
    for_each_file_named(folder, record_or_leftover, [](const fs::path& path) {
        std::error_code ignored;
        fs::remove(path, ignored);
    });
    // Runs after the whole pass over the records. If the work stops in between, staged files
    // without records remain, and decide_resume discards those. Only this second pass is counted
    // in the answer.
    return platform::remove_stale_staged_files(folder);
}

// ---------------------------------------------------------------------------
// ResumeRecorder

ResumeRecorder::ResumeRecorder(fs::path staged_path, std::string card_path, std::int64_t card_size,
                               std::int64_t card_mtime, std::uint64_t recorded, std::uint64_t step)
    : _staged_path(std::move(staged_path)),
      _record{std::move(card_path), card_size, card_mtime, recorded, {}},
      _recorded(recorded),
      _step(std::max<std::uint64_t>(step, 1)) {}

bool ResumeRecorder::due(const checksum::Xxh128Hasher& hasher) const {
    // With 1000 bytes recorded and a step of 100, a record is due at 1100 hashed bytes, not at
    // 1099. The constructor raises a step of 0 to 1, since otherwise this would hold with no new
    // byte at all.
    return hasher.bytes_hashed() >= _recorded + _step;
}

void ResumeRecorder::record(const checksum::Xxh128Hasher& hasher, const FlushStaged& flush) {
    if (hasher.bytes_hashed() <= _recorded) return;
    _record.length = hasher.bytes_hashed();
    _record.xxh128 = hasher.hex();
    write_resume_record(_staged_path, _record, flush);
    // Moved on only after the write succeeded. If it throws, the old value stays, so due() keeps
    // answering yes and a later call tries again with fresh figures.
    _recorded = _record.length;
}

// ---------------------------------------------------------------------------
// The decision

namespace {

ResumeDecision discard(const fs::path& staged_path, DiscardReason reason, std::string detail = {}) {
    // The record first: a staged file without one is never trusted, while a
    // record left without its file would describe whatever comes next.
    remove_resume_record(staged_path);
    std::error_code ignored;
    // Removes a link itself rather than its target. A failure is not reported; the decision still
    // says to start from zero.
    fs::remove(staged_path, ignored);
    ResumeDecision decision;
    decision.discarded = reason;
    decision.detail = std::move(detail);
    return decision;
}

}  // namespace

std::optional<ResumeDecision> decide_resume(
    const fs::path& staged_path, const CardFile& card, const platform::FileReader& reader,
    std::stop_token stop, const std::function<void(std::uint64_t bytes_read)>& on_read) {
    std::error_code error;
    const fs::file_status staged = fs::symlink_status(staged_path, error);
    // Only a definite "not found" counts as absent. A staged name that could not be examined
    // counts as existing and ends in a discard below.
    const bool staged_exists = staged.type() != fs::file_type::not_found;
    const std::optional<RecordReading> reading = read_resume_record(staged_path);
    if (!reading) {
        // Only when both files are absent is there nothing to say. A record without its staged
        // file goes on through the checks and is removed by whichever of them fails, at the latest
        // the one for a plain staged file.
        if (!staged_exists) return ResumeDecision{};
        return discard(staged_path, DiscardReason::NoRecord);
    }
    if (!reading->record)
        return discard(staged_path, DiscardReason::RecordDamaged, reading->problem);
    const ResumeRecord& record = *reading->record;
    if (record.card_path != card.path) return discard(staged_path, DiscardReason::OtherFile);
    // Without a time a rewritten file of the same size would pass for the
    // same file.
    if (card.mtime <= 0 || record.card_mtime <= 0)
        return discard(staged_path, DiscardReason::CardTimeUnknown);
    if (record.card_size != card.size || record.card_mtime != card.mtime) {
        return discard(staged_path, DiscardReason::CardChanged,
                       fmt::format("recorded {} bytes at {}, now {} bytes at {}", record.card_size,
                                   record.card_mtime, card.size, card.mtime));
    }
    // A link or folder under the staged name is never followed or cut.
    if (staged.type() != fs::file_type::regular)
        return discard(staged_path, DiscardReason::StagedShort, "no staged file");
    const std::uintmax_t staged_size = fs::file_size(staged_path, error);
    if (error) return discard(staged_path, DiscardReason::PrefixUnreadable, error.message());
    if (staged_size < record.length) {
        return discard(staged_path, DiscardReason::StagedShort,
                       fmt::format("{} of {} bytes", staged_size, record.length));
    }
    // Bytes after the recorded length may not have reached the disk whole.
    if (staged_size > record.length) {
        // With 350 bytes on disk and 300 recorded, the file is cut to 300, so the copy goes on
        // directly behind the bytes that are checked below.
        fs::resize_file(staged_path, record.length, error);
        if (error) return discard(staged_path, DiscardReason::PrefixUnreadable, error.message());
    }

    // One hasher serves both purposes: it checks the prefix and is then handed to the copy, so the
    // whole file's hash needs no second reading.
    checksum::Xxh128Hasher hasher;
    bool complete = false;
    try {
        complete = reader.read(
            staged_path, platform::FileRange{0, record.length},
            [&](std::span<const char> bytes) {
                hasher.update(bytes);
                if (on_read) on_read(hasher.bytes_hashed());
            },
            stop);
    } catch (const fs::filesystem_error& e) {
        return discard(staged_path, DiscardReason::PrefixUnreadable, e.what());
    }
    // A stopped reading says nothing about the prefix, so both files stay for the next attempt.
    if (!complete) return std::nullopt;
    // Tested before the hash, so that a reading that came up short is reported as missing bytes
    // and not as damaged ones.
    if (hasher.bytes_hashed() != record.length) {
        return discard(
            staged_path, DiscardReason::StagedShort,
            fmt::format("read back {} of {} bytes", hasher.bytes_hashed(), record.length));
    }
    if (hasher.hex() != record.xxh128) {
        return discard(
            staged_path, DiscardReason::PrefixDamaged,
            fmt::format("xxh128 {} as arrived, {} read back", record.xxh128, hasher.hex()));
    }
    ResumeDecision decision;
    // The count check above makes this offset equal to the hasher's own count; the two must agree,
    // or the final hash would cover other bytes than the file holds.
    decision.offset = record.length;
    decision.hasher = std::move(hasher);
    return decision;
}

// ---------------------------------------------------------------------------
// Lines

std::string resuming_line(std::string_view name, std::uint64_t offset, std::int64_t size) {
    // The cast keeps the value for an offset from decide_resume, because a record's length was
    // checked against the signed card size.
    return fmt::format("Resuming {} at {} of {}.", name,
                       size_text(static_cast<std::int64_t>(offset)), size_text(size));
}

namespace {

// The texts start in lower case and have no full stop, because discarded_line sets them behind a
// colon and closes the sentence itself.
const char* discard_reason_text(DiscardReason reason) {
    switch (reason) {
        case DiscardReason::NoRecord:
            return "nothing of the interrupted copy is known to have reached the disk";
        case DiscardReason::RecordDamaged:
            return "the record of the interrupted copy is damaged";
        case DiscardReason::OtherFile:
            return "the interrupted copy was of another card file";
        case DiscardReason::CardTimeUnknown:
            return "the card file's modification time is unknown, so it cannot be shown unchanged";
        case DiscardReason::CardChanged:
            return "the card file changed since the interrupted copy";
        case DiscardReason::StagedShort:
            return "the interrupted copy on disk holds fewer bytes than it recorded";
        case DiscardReason::PrefixUnreadable:
            return "the interrupted copy could not be read back from the disk";
        case DiscardReason::PrefixDamaged:
            return "the interrupted copy read back from the disk with other bytes than arrived";
    }
    // Reached only by a value outside the named reasons. The switch has no default, so a compiler
    // can warn when a new reason lacks its text.
    return "the interrupted copy cannot be carried on";
}

}  // namespace

std::string discarded_line(std::string_view name, DiscardReason reason) {
    return fmt::format("Starting {} again from the beginning: {}.", name,
                       discard_reason_text(reason));
}

}  // namespace tavrel
