// The staged file of an interrupted copy and its record: the record is
// written only after the staged bytes were flushed and never claims more
// than the file holds, reads back whole or not at all, and the next attempt
// resumes only an unchanged card file whose prefix reads back from the disk
// with the recorded hash; everything else starts again, with its line.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checksum/xxh128.hpp"
#include "core/platform/read_back.hpp"
#include "core/platform/staged_file.hpp"
#include "core/sync_engine/staged_resume.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using checksum::xxh128_hex;
using checksum::Xxh128Hasher;
using platform::StagedFile;
using test::names_in;
using test::read_file;
using test::TempDir;
using test::write_file;

// Exercises the resume record from its text form up to the decision that uses it. The first tests
// check names, encoding and rejection of bad text, then the writing of the record around a flush
// supplied by the caller. A recorder test drives that writing in steps while a hasher runs along.
// The decision tests build an interrupted copy on disk, alter one thing and check whether
// decide_resume hands back an offset with a hasher, a reason for discarding, or nothing because it
// was stopped. Tests that touch the disk work in temporary directories of their own, so they share
// no state.
constexpr const char* CARD_PATH = "/Volumes/A001/CLIP/A001.MOV";
// Must not be zero: the decision treats a card time of 0 as unknown and refuses to resume.
constexpr std::int64_t CARD_MTIME = 1765900000;

// The generator's sequence is fixed by the C++ standard, so a given size and seed yield the same
// bytes on every run. Each byte is the low eight bits of one draw.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// The staged file's own flush, as its writer would do it on its descriptor.
void flush_file(const fs::path& path) {
    // A read-only descriptor is enough for fsync, which flushes the file's data whichever
    // descriptor wrote it. Bytes still held in a stream's own buffer are not covered, so a caller
    // with an open stream has to flush that first.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    // The result is kept so that the descriptor is closed before a failure is thrown.
    const int result = ::fsync(fd);
    ::close(fd);
    if (result != 0) throw std::runtime_error("cannot flush " + path.string());
}

// The hash belongs to an unrelated text and the length is 61 GiB, so this record suits format
// checks as it stands. Tests that write it beside a real staged file first lower the length to
// what that file holds, since write_resume_record refuses a longer one.
ResumeRecord sample_record() {
    return {CARD_PATH, 68ll << 30, CARD_MTIME, 61ull << 30, xxh128_hex("the prefix")};
}

// A record line with a sound check value, so that only its fields are wrong.
std::string checked(const std::string& line) { return line + "\n" + xxh128_hex(line) + "\n"; }

// A sound record of a 100-byte card file with one field changed, or removed
// by a null value.
std::string record_with(const char* field, const nlohmann::json& value) {
    ResumeRecord record = sample_record();
    // With 100 and 10 the untouched record is consistent, and a length of 101 is the smallest that
    // lies beyond the card file.
    record.card_size = 100;
    record.length = 10;
    const std::string text = encode_resume_record(record);
    // The JSON body ends at the first line break; the check value after it is dropped, because it
    // would no longer fit the changed body.
    nlohmann::json body = nlohmann::json::parse(text.substr(0, text.find('\n')));
    if (value.is_null()) {
        body.erase(field);
    } else {
        body[field] = value;
    }
    // The check value is computed anew over the changed body. Without that, decoding would stop at
    // the check and not reach the field the case is about.
    return checked(body.dump());
}

TEST(ResumeRecord, LiesHiddenBesideTheStagedFileUnderAKindredName) {
    const fs::path staged = StagedFile::temp_path_for("/footage/A001/CLIP/A001.MOV");
    EXPECT_EQ(resume_record_path(staged), fs::path("/footage/A001/CLIP/.A001.MOV.tavrel-resume"));
    EXPECT_TRUE(is_resume_record_name(".A001.MOV.tavrel-resume"));
    EXPECT_FALSE(is_resume_record_name("A001.MOV.tavrel-resume"));
    EXPECT_FALSE(is_resume_record_name(".A001.MOV.tavrel-part"));
    // The two kinds of name must not overlap, or a record would be taken for a staged file.
    EXPECT_FALSE(StagedFile::is_temp_name(".A001.MOV.tavrel-resume"));

    // A name too long to keep has a shortened staged name; its record
    // follows that one, so two long names never share a record.
    const std::string long_name(240, 'x');
    // Kept whole, this name would give a record name of 1 + 240 + 14 = 255 characters for the dot,
    // the name and the ending. The limit below asks for fewer than 255, so it holds only if the
    // staged name was shortened.
    const fs::path long_staged = StagedFile::temp_path_for(fs::path("/footage") / long_name);
    const fs::path long_record = resume_record_path(long_staged);
    EXPECT_TRUE(is_resume_record_name(long_record.filename()));
    EXPECT_LT(long_record.filename().native().size(), 255u);
    // The two names agree in their first 240 characters and differ only in the 241st, so
    // shortening by plain cutting would make them collide.
    EXPECT_NE(
        resume_record_path(StagedFile::temp_path_for(fs::path("/footage") / (long_name + "y"))),
        long_record);
}

// The line break in the second path matters most: the record is itself made of lines, so a break
// in a path has to be escaped or it would end the body early.
TEST(ResumeRecord, RoundTripsWhateverTheCardPathHolds) {
    for (const std::string& path :
         {std::string(CARD_PATH), std::string("/Volumes/CARD/\"quoted\" \\ name\nwith a break"),
          std::string("/Volumes/KARTE/Über/Ünïcödé 日本.MOV")}) {
        ResumeRecord record = sample_record();
        record.card_path = path;
        const RecordReading reading = decode_resume_record(encode_resume_record(record));
        ASSERT_TRUE(reading.record) << reading.problem;
        EXPECT_EQ(*reading.record, record);
    }
}

TEST(ResumeRecord, DamagedCutShortOrForeignRecordsAreRejectedWithAReason) {
    const std::string sound = encode_resume_record(sample_record());
    ASSERT_TRUE(decode_resume_record(sound).record);

    // Cut short anywhere, or any single byte changed: never trusted.
    for (std::size_t keep = 0; keep < sound.size(); ++keep) {
        const RecordReading reading = decode_resume_record(sound.substr(0, keep));
        EXPECT_FALSE(reading.record) << "cut to " << keep;
        EXPECT_FALSE(reading.problem.empty());
    }
    for (std::size_t at = 0; at < sound.size(); ++at) {
        std::string damaged = sound;
        // Flipping one bit guarantees a different byte at every position. In the check value the
        // result can still be a hex digit, '0' becoming '4', so a look at the format alone would
        // not catch it.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x04);
        EXPECT_FALSE(decode_resume_record(damaged).record) << "byte " << at << " changed";
    }

    // Apart from the empty text and the one that runs on, the cases carry a matching check value.
    // The expected problem therefore names the fault in the content and not a failed check.
    const struct {
        const char* name;
        std::string text;
        std::string problem;
    } cases[] = {
        {"empty", "", "the record is cut short"},
        {"runs on", sound + "more", "the record runs on"},
        {"not JSON", checked("card_path=/Volumes/A001"), "the record is not JSON"},
        {"another program's record", record_with("format", "other"), "not a resume record"},
        {"a later version", record_with("version", 2), "a resume record of another version"},
        {"length beyond the card file", record_with("length", 101),
         "a length beyond the card file's size"},
        {"nothing recorded", record_with("length", 0), "no length on the device"},
        {"negative length", record_with("length", -3), "no length on the device"},
        {"hash in capitals", record_with("xxh128", "ABCDEF0123456789ABCDEF0123456789"),
         "no XXH3-128 value"},
        {"size as text", record_with("card_size", "100"), "no card file size"},
        {"no card path", record_with("card_path", nullptr), "no card path"},
        {"no time", record_with("card_mtime", nullptr), "no card file modification time"},
    };
    for (const auto& c : cases) {
        const RecordReading reading = decode_resume_record(c.text);
        EXPECT_FALSE(reading.record) << c.name;
        EXPECT_EQ(reading.problem, c.problem) << c.name;
    }
}

TEST(ResumeRecord, IsWrittenOwnerOnlyAndReadBackFromDisk) {
    TempDir dir;
    const fs::path staged = StagedFile::temp_path_for(dir / "A001.MOV");
    // No record at all is an empty optional, while an unusable one is a reading that holds a
    // problem. Callers can tell the two apart.
    EXPECT_FALSE(read_resume_record(staged).has_value());

    // The ten bytes have to be on disk before the record is written, because its length of 10 is
    // held against the staged file's size.
    write_file(staged, "0123456789");
    ResumeRecord record = sample_record();
    record.card_size = 100;
    record.length = 10;
    write_resume_record(staged, record, [&] { flush_file(staged); });
    const auto reading = read_resume_record(staged);
    ASSERT_TRUE(reading && reading->record) << (reading ? reading->problem : "no record");
    EXPECT_EQ(*reading->record, record);
    EXPECT_EQ(test::permission_bits(resume_record_path(staged)), 0600u);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{".A001.MOV.tavrel-part", ".A001.MOV.tavrel-resume"}));

    // Takes away the record alone; the staged file stays, as the listing below shows.
    remove_resume_record(staged);
    EXPECT_FALSE(read_resume_record(staged).has_value());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".A001.MOV.tavrel-part"});
}

TEST(ResumeRecord, ARecordOnDiskThatIsNoPlainSmallFileIsAProblem) {
    TempDir dir;
    const fs::path staged = StagedFile::temp_path_for(dir / "A001.MOV");
    const fs::path record = resume_record_path(staged);

    // The link's target is a perfectly sound record, so the rejection can only come from the link
    // itself.
    write_file(dir / "elsewhere", encode_resume_record(sample_record()));
    fs::create_symlink(dir / "elsewhere", record);
    auto reading = read_resume_record(staged);
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->problem, "the record is not a plain file");
    // Removes the link and not its target, so that the oversized record below becomes a plain file
    // and is judged by its size.
    fs::remove(record);

    // These 102400 bytes are not a valid record either, but the problem reported is the size, not
    // the content.
    write_file(record, std::string(100 * 1024, '{'));
    reading = read_resume_record(staged);
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->problem, "the record is far too large");
}

TEST(ResumeRecord, IsWrittenOnlyAfterTheFlushAndNeverClaimsMoreThanTheFileHolds) {
    TempDir dir;
    const fs::path staged = StagedFile::temp_path_for(dir / "A001.MOV");
    write_file(staged, "0123456789");
    ResumeRecord first = sample_record();
    first.card_size = 100;
    first.length = 4;
    write_resume_record(staged, first, [&] { flush_file(staged); });

    // While the staged file is flushed, the record on disk is still the
    // previous one.
    ResumeRecord second = first;
    second.length = 10;
    std::vector<std::uint64_t> seen_during_flush;
    // The callback stands in for the flush and looks at the disk at that very moment. Had the new
    // record been put in place first, a power cut here could leave a record claiming ten bytes of
    // which only four were known to be flushed.
    write_resume_record(staged, second, [&] {
        seen_during_flush.push_back(read_resume_record(staged)->record->length);
        flush_file(staged);
    });
    // A single entry also shows that the flush was called exactly once.
    EXPECT_EQ(seen_during_flush, std::vector<std::uint64_t>{4});
    EXPECT_EQ(read_resume_record(staged)->record->length, 10u);

    // A flush that fails leaves the previous record, which claims less.
    ResumeRecord third = second;
    third.length = 10;
    // The length equals that of the second record, so the hash is what tells the two apart when
    // the record is read back after the failed flush.
    third.xxh128 = xxh128_hex("other");
    EXPECT_THROW(
        write_resume_record(staged, third, [] { throw fs::filesystem_error("cannot flush", {}); }),
        fs::filesystem_error);
    EXPECT_EQ(*read_resume_record(staged)->record, second);

    // More than the file holds is never recorded.
    ResumeRecord beyond = second;
    // The file holds 10 bytes, so 11 is one too many even though the card size of 100 would allow
    // it. The flush succeeds here; the refusal comes from comparing the length with the staged
    // file.
    beyond.length = 11;
    EXPECT_THROW(write_resume_record(staged, beyond, [&] { flush_file(staged); }),
                 fs::filesystem_error);
    EXPECT_EQ(*read_resume_record(staged)->record, second);
    // No temporary file of the record is left beside it.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{".A001.MOV.tavrel-part", ".A001.MOV.tavrel-resume"}));
}

TEST(ResumeRecorder, RecordsEachStepAfterItsFlushWithTheHashOfExactlyThoseBytes) {
    TempDir dir;
    const fs::path staged = StagedFile::temp_path_for(dir / "A001.MOV");
    const std::string card = random_bytes(10000, 3);
    // Starts at offset 0 with a step of 4000 bytes between records.
    ResumeRecorder recorder(staged, CARD_PATH, static_cast<std::int64_t>(card.size()), CARD_MTIME,
                            0, 4000);
    Xxh128Hasher hasher;
    std::ofstream out(staged, std::ios::binary);
    std::vector<std::uint64_t> flushed_at;  // the staged file's size at each flush
    const FlushStaged flush = [&] {
        // The order matters: the stream's buffer must reach the system before fsync can carry it
        // to the disk, and the size is noted only after both.
        out.flush();
        flush_file(staged);
        flushed_at.push_back(fs::file_size(staged));
    };
    std::vector<std::uint64_t> recorded;
    // Ten pieces of 1000 bytes: a record is due once 4000 bytes have been hashed since the last
    // one, so at 4000 and 8000. The remaining 2000 stay below the step and wait for the closing
    // call.
    for (std::size_t at = 0; at < card.size(); at += 1000) {
        const std::string piece = card.substr(at, 1000);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        hasher.update(std::string_view(piece));
        if (!recorder.due(hasher)) continue;
        recorder.record(hasher, flush);
        const ResumeRecord on_disk = *read_resume_record(staged)->record;
        // The expected hash is taken from the card's bytes up to the recorded length, so a hash
        // that ran ahead of or behind that length would show.
        EXPECT_EQ(on_disk.xxh128, xxh128_hex(std::string_view(card).substr(0, on_disk.length)));
        EXPECT_LE(on_disk.length, flushed_at.back());
        recorded.push_back(on_disk.length);
    }
    EXPECT_EQ(recorded, (std::vector<std::uint64_t>{4000, 8000}));
    // At the attempt's end whatever arrived is recorded; again with nothing
    // new is nothing to do.
    recorder.record(hasher, flush);
    // record does not ask whether a step is due; called directly, it took in the last 2000 bytes
    // and reached 10000.
    EXPECT_EQ(recorder.recorded_length(), card.size());
    recorder.record(hasher, [] { ADD_FAILURE() << "flushed with nothing new to record"; });
    const ResumeRecord last = *read_resume_record(staged)->record;
    EXPECT_EQ(last, (ResumeRecord{CARD_PATH, static_cast<std::int64_t>(card.size()), CARD_MTIME,
                                  card.size(), xxh128_hex(card)}));
}

TEST(UnfinishedCopies, AreFoundBelowACardsFolderAndRemovedWithTheirRecordsOnlyWhenAsked) {
    TempDir dir;
    const fs::path clip = StagedFile::temp_path_for(dir / "CLIP/A001.MOV");
    const fs::path photo = StagedFile::temp_path_for(dir / "DCIM/100CANON/IMG_0001.JPG");
    fs::create_directories(clip.parent_path());
    fs::create_directories(photo.parent_path());
    write_file(clip, "half a clip");
    // This staged file gets no record, yet it has to be found and removed like the other.
    write_file(photo, "half a photo");
    ResumeRecord record = sample_record();
    record.card_size = 100;
    record.length = 4;
    write_resume_record(clip, record, [&] { flush_file(clip); });
    // A record whose staged file is gone, the card's own files, and a link
    // under a staged name that leads out of the folder.
    write_file(resume_record_path(StagedFile::temp_path_for(dir / "CLIP/A002.MOV")),
               encode_resume_record(record));
    // Has the shape of a temporary file left when the writing of a record was interrupted. It is
    // removed along with the records, though it is not counted.
    write_file(dir / "CLIP/..A001.MOV.tavrel-resume.Xy12Ab", "a record's writing cut short");
    write_file(dir / "CLIP/A000.MOV", "a finished clip");
    write_file(dir / "CLIP/A000.tavrel-resume.MOV", "a card file of a curious name");
    TempDir outside;
    write_file(outside / "keep.MOV", "not the card's");
    fs::create_symlink(outside / "keep.MOV", StagedFile::temp_path_for(dir / "CLIP/A003.MOV"));

    std::vector<fs::path> found = unfinished_copies(dir.path());
    // The order in which a directory walk yields entries is unspecified, so the result is sorted
    // before it is compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<fs::path>{clip, photo}));

    // Counts staged files, not everything deleted: the records and the leftover temporary file are
    // gone as well but do not raise the number above two.
    EXPECT_EQ(remove_unfinished_copies(dir.path()), 2u);
    EXPECT_EQ(names_in(dir / "CLIP"), (std::vector<std::string>{".A003.MOV.tavrel-part", "A000.MOV",
                                                                "A000.tavrel-resume.MOV"}));
    EXPECT_TRUE(fs::is_empty(dir / "DCIM/100CANON"));
    EXPECT_EQ(read_file(outside / "keep.MOV"), "not the card's");
    EXPECT_TRUE(unfinished_copies(dir.path()).empty());
}

// ---------------------------------------------------------------------------
// The decision

// What an interrupted copy left: `card` arrived up to `arrived` bytes, the
// record says `recorded`.
struct Leftover {
    TempDir dir;
    // Built from the directory, so it has to be declared after it; members are initialised in the
    // order of their declaration.
    fs::path staged = StagedFile::temp_path_for(dir / "A001.MOV");
    std::string card = random_bytes(3 * platform::READ_BACK_CHUNK_BYTES + 4321, 7);
    // The odd 17 bytes keep the recorded length off a chunk boundary, so the prefix ends in the
    // middle of a chunk.
    std::uint64_t recorded = 2 * platform::READ_BACK_CHUNK_BYTES + 17;
    // Lies 99982 bytes past the recorded length: bytes that arrived but are not vouched for by the
    // record.
    std::uint64_t arrived = 2 * platform::READ_BACK_CHUNK_BYTES + 99999;

    Leftover() {
        write_file(staged, card.substr(0, arrived));
        write_resume_record(staged, record(), [&] { flush_file(staged); });
    }
    // Computed afresh from the current fields. A test that changes `recorded` can call it again
    // and gets a record whose hash fits the new length.
    ResumeRecord record() const {
        return {CARD_PATH, static_cast<std::int64_t>(card.size()), CARD_MTIME, recorded,
                xxh128_hex(std::string_view(card).substr(0, recorded))};
    }
    CardFile card_file() const {
        return {CARD_PATH, static_cast<std::int64_t>(card.size()), CARD_MTIME};
    }
};

TEST(ResumeDecision, AnUnchangedCardFileResumesAtTheRecordedLengthAndItsHashGoesOn) {
    Leftover left;
    std::vector<std::uint64_t> progress;
    auto decision = decide_resume(left.staged, left.card_file(), platform::uncached_file_reader(),
                                  {}, [&](std::uint64_t done) { progress.push_back(done); });
    ASSERT_TRUE(decision.has_value());
    // The hasher is dereferenced below, so the test must end here if the decision does not resume.
    ASSERT_TRUE(decision->resumes());
    EXPECT_FALSE(decision->discarded.has_value());
    EXPECT_EQ(decision->offset, left.recorded);
    EXPECT_EQ(decision->hasher->bytes_hashed(), left.recorded);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), left.recorded);
    // Bytes past the record may never have reached the disk: they are cut.
    EXPECT_EQ(fs::file_size(left.staged), left.recorded);
    // The record stays in place, so a further interruption before the next step can still resume
    // from this offset.
    EXPECT_TRUE(read_resume_record(left.staged)->record.has_value());

    // The rest, as the station would send it from the offset, completes the
    // whole file's hash and the file itself.
    Xxh128Hasher hasher = std::move(*decision->hasher);
    const std::string rest = left.card.substr(decision->offset);
    hasher.update(std::string_view(rest));
    EXPECT_EQ(hasher.hex(), xxh128_hex(left.card));
    // Appending puts the rest at the right place only because the file was cut to the offset;
    // otherwise it would land behind the unrecorded bytes. The temporary stream closes at the end
    // of the statement, before the file is read below.
    std::ofstream(left.staged, std::ios::binary | std::ios::app) << rest;
    EXPECT_TRUE(read_file(left.staged) == left.card);
}

TEST(ResumeDecision, AFileWhoseEveryByteWasRecordedResumesAtItsEnd) {
    Leftover left;
    // A length equal to the card file's size is the upper limit and still valid. Nothing is left
    // to fetch, and the hasher already holds the hash of the whole file.
    left.recorded = left.arrived = left.card.size();
    write_file(left.staged, left.card);
    write_resume_record(left.staged, left.record(), [&] { flush_file(left.staged); });
    const auto decision =
        decide_resume(left.staged, left.card_file(), platform::uncached_file_reader());
    ASSERT_TRUE(decision && decision->resumes());
    EXPECT_EQ(decision->offset, left.card.size());
    EXPECT_EQ(decision->hasher->hex(), xxh128_hex(left.card));
}

TEST(ResumeDecision, AnythingThatDoesNotMatchStartsAgainWithItsReason) {
    const struct Case {
        const char* name;
        std::function<void(Leftover&, CardFile&)> change;
        std::optional<DiscardReason> reason;  // nothing: a fresh start, nothing to say
    } cases[] = {
        {"card file grew", [](Leftover&, CardFile& card) { card.size += 1; },
         DiscardReason::CardChanged},
        {"card file shrank", [](Leftover&, CardFile& card) { card.size -= 1; },
         DiscardReason::CardChanged},
        {"card file has another time", [](Leftover&, CardFile& card) { card.mtime += 1; },
         DiscardReason::CardChanged},
        {"card file's time unknown", [](Leftover&, CardFile& card) { card.mtime = 0; },
         DiscardReason::CardTimeUnknown},
        {"another card file", [](Leftover&, CardFile& card) { card.path += ".MOV"; },
         DiscardReason::OtherFile},
        {"record damaged",
         [](Leftover& left, CardFile&) {
             const fs::path record = resume_record_path(left.staged);
             std::string text = read_file(record);
             // The key with its quotes and colon is nine characters long, so this reaches the
             // first character of the value. Flipping the lowest bit of a digit gives another
             // digit, '2' becoming '3', which leaves the JSON readable and the damage to the check
             // value.
             text[text.find("\"length\":") + 9] ^= 0x01;
             write_file(record, text);
         },
         DiscardReason::RecordDamaged},
        {"record cut short",
         [](Leftover& left, CardFile&) {
             const fs::path record = resume_record_path(left.staged);
             fs::resize_file(record, fs::file_size(record) / 2);
         },
         DiscardReason::RecordDamaged},
        {"record empty",
         [](Leftover& left, CardFile&) { write_file(resume_record_path(left.staged), ""); },
         DiscardReason::RecordDamaged},
        {"no record",
         [](Leftover& left, CardFile&) { fs::remove(resume_record_path(left.staged)); },
         DiscardReason::NoRecord},
        {"staged file shorter than recorded",
         [](Leftover& left, CardFile&) { fs::resize_file(left.staged, left.recorded - 1); },
         DiscardReason::StagedShort},
        {"staged file gone", [](Leftover& left, CardFile&) { fs::remove(left.staged); },
         DiscardReason::StagedShort},
        {"nothing left",
         [](Leftover& left, CardFile&) {
             fs::remove(left.staged);
             fs::remove(resume_record_path(left.staged));
         },
         std::nullopt},
        {"first byte flipped on disk",
         [](Leftover& left, CardFile&) {
             // Opening for both reading and writing keeps the contents; opening for output alone
             // would empty the file. The length stays the same, so only the hash can reveal the
             // change.
             std::fstream file(left.staged, std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(0);
             file.put(static_cast<char>(left.card[0] ^ 0x01));
         },
         DiscardReason::PrefixDamaged},
        {"last recorded byte flipped on disk",
         [](Leftover& left, CardFile&) {
             std::fstream file(left.staged, std::ios::binary | std::ios::in | std::ios::out);
             // The last byte the hash covers: with a length of n that is index n - 1. The next
             // byte would lie in the part that is cut off and go unnoticed.
             const std::uint64_t at = left.recorded - 1;
             file.seekp(static_cast<std::streamoff>(at));
             file.put(static_cast<char>(left.card[at] ^ 0x80));
         },
         DiscardReason::PrefixDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for every case, since a rejected copy is deleted from the disk.
        Leftover left;
        CardFile card = left.card_file();
        c.change(left, card);
        const auto decision = decide_resume(left.staged, card, platform::uncached_file_reader());
        ASSERT_TRUE(decision.has_value());
        EXPECT_FALSE(decision->resumes());
        EXPECT_EQ(decision->offset, 0u);
        // Both sides are optionals, so an empty reason matches only a decision that discarded
        // nothing.
        EXPECT_EQ(decision->discarded, c.reason);
        // Neither the staged file nor its record is left to be trusted later.
        EXPECT_TRUE(fs::is_empty(left.dir.path())) << names_in(left.dir.path()).front();
    }
}

TEST(ResumeDecision, ALinkUnderTheStagedNameIsNeitherFollowedNorCut) {
    Leftover left;
    // The target holds exactly the bytes the staged file had. If the link were followed, the
    // prefix would match its hash and the copy would wrongly resume.
    const std::string elsewhere = left.card.substr(0, left.arrived);
    write_file(left.dir / "elsewhere.MOV", elsewhere);
    fs::remove(left.staged);
    fs::create_symlink(left.dir / "elsewhere.MOV", left.staged);
    const auto decision =
        decide_resume(left.staged, left.card_file(), platform::uncached_file_reader());
    ASSERT_TRUE(decision.has_value());
    EXPECT_FALSE(decision->resumes());
    EXPECT_EQ(decision->discarded, DiscardReason::StagedShort);
    EXPECT_EQ(names_in(left.dir.path()), std::vector<std::string>{"elsewhere.MOV"});
    // Cutting through the link would have shortened this file to the recorded length, so equal
    // contents show that it was left alone.
    EXPECT_TRUE(read_file(left.dir / "elsewhere.MOV") == elsewhere);
}

// A disk that fails the read, or a stop that comes while the prefix is read.
class FailingReader final : public platform::FileReader {
public:
    // Without a stop source each read fails with an I/O error; with one, the read is interrupted
    // after its first chunk. The source is not owned and must outlive the reader.
    explicit FailingReader(std::stop_source* stop_after_first = nullptr)
        : _stop(stop_after_first) {}
    bool read(const fs::path& path, platform::FileRange, const platform::ChunkSink& sink,
              std::stop_token stop) const override {
        if (!_stop) {
            throw fs::filesystem_error("cannot read back", path,
                                       std::make_error_code(std::errc::io_error));
        }
        sink(std::span<const char>("abc", 3));
        _stop->request_stop();
        // The token passed in has to come from the same source, as it does in the test below. The
        // request is then already visible and the answer is false, meaning the read did not
        // finish.
        return !stop.stop_requested();
    }

private:
    std::stop_source* _stop;
};

TEST(ResumeDecision, AnUnreadablePrefixStartsAgainAndAStopLeavesEverythingForLater) {
    {
        Leftover left;
        // The exception from the reader does not escape: it becomes a reason for starting again,
        // and its text is kept in the detail.
        const auto decision = decide_resume(left.staged, left.card_file(), FailingReader());
        ASSERT_TRUE(decision.has_value());
        EXPECT_EQ(decision->discarded, DiscardReason::PrefixUnreadable);
        EXPECT_NE(decision->detail.find("cannot read back"), std::string::npos) << decision->detail;
        EXPECT_TRUE(fs::is_empty(left.dir.path()));
    }
    {
        Leftover left;
        std::stop_source stop;
        const auto decision =
            decide_resume(left.staged, left.card_file(), FailingReader(&stop), stop.get_token());
        // An empty result means no decision was reached, which differs from a decision to start
        // again: nothing is discarded.
        EXPECT_FALSE(decision.has_value());
        // The unrecorded tail is already cut although the prefix was not proven. That loses
        // nothing the record vouches for, so the next attempt finds a file that fits it.
        EXPECT_EQ(fs::file_size(left.staged), left.recorded);
        EXPECT_EQ(*read_resume_record(left.staged)->record, left.record());
        // The next attempt resumes from what was left.
        const auto next =
            decide_resume(left.staged, left.card_file(), platform::uncached_file_reader());
        ASSERT_TRUE(next && next->resumes());
        EXPECT_EQ(next->offset, left.recorded);
    }
}

TEST(ResumeLines, SayWhereACopyResumesAndWhyOneStartsAgain) {
    // Sizes are shown in powers of 1024: 73014444032 is 68 times 2^30, and 65712233676 divided by
    // 2^30 is about 61.199, shown as 61.2.
    EXPECT_EQ(resuming_line("CLIP/A001.MOV", 65712233676ull, 73014444032ll),
              "Resuming CLIP/A001.MOV at 61.2 GB of 68.0 GB.");
    EXPECT_EQ(resuming_line("A.MOV", 1572864, 3145728), "Resuming A.MOV at 1.5 MB of 3.0 MB.");
    const struct {
        DiscardReason reason;
        const char* line;
    } cases[] = {
        {DiscardReason::CardChanged,
         "Starting CLIP/A001.MOV again from the beginning: the card file changed since the "
         "interrupted copy."},
        {DiscardReason::PrefixDamaged,
         "Starting CLIP/A001.MOV again from the beginning: the interrupted copy read back from "
         "the disk with other bytes than arrived."},
        {DiscardReason::RecordDamaged,
         "Starting CLIP/A001.MOV again from the beginning: the record of the interrupted copy is "
         "damaged."},
        {DiscardReason::StagedShort,
         "Starting CLIP/A001.MOV again from the beginning: the interrupted copy on disk holds "
         "fewer bytes than it recorded."},
    };
    for (const auto& c : cases) EXPECT_EQ(discarded_line("CLIP/A001.MOV", c.reason), c.line);
    // Every reason has its own sentence.
    std::set<std::string> lines;
    // Relies on PrefixDamaged being the last reason and on the values running from 0 without gaps.
    // A reason added after it would not be visited here.
    for (int r = 0; r <= static_cast<int>(DiscardReason::PrefixDamaged); ++r)
        lines.insert(discarded_line("X", static_cast<DiscardReason>(r)));
    // A set drops duplicates, so the count is reached only if no two reasons share a sentence.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(DiscardReason::PrefixDamaged) + 1);
}

}  // namespace
}  // namespace tavrel
