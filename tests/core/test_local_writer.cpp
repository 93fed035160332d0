#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/checksum/xxh128.hpp"
#include "core/errors.hpp"
#include "core/platform/read_back.hpp"
#include "core/platform/staged_file.hpp"
#include "core/sync_engine/local_writer.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ApplyRemoteMtime, SetsWholeSecondsAndLeavesZeroAlone) {
    TempDir dir;
    test::write_file(dir / "a", "x");
    apply_remote_mtime(dir / "a", 1700000000);
    EXPECT_EQ(test::mtime_seconds(dir / "a"), 1700000000);
    apply_remote_mtime(dir / "a", 0);
    EXPECT_EQ(test::mtime_seconds(dir / "a"), 1700000000);
    apply_remote_mtime(dir / "missing", 1700000000);  // no error
}

TEST(LocalWriter, FileTakesItsNameWithTheRemoteTimeOnlyAtCommit) {
    TempDir dir;
    const fs::path target = dir / "CARD" / "DCIM" / "A.MOV";
    LocalWriter writer(false);
    FileSink sink = writer.open(target, "/Volumes/CARD/DCIM/A.MOV", 6, 1700000000);
    sink.write(std::string_view("abc"));
    sink.write(std::string_view("def"));
    EXPECT_EQ(sink.bytes_written(), 6);
    writer.finish(std::move(sink));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(writer.holds(target));

    writer.commit();
    EXPECT_EQ(test::read_file(target), "abcdef");
    EXPECT_EQ(test::mtime_seconds(target), 1700000000);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1)
        << "no staged file is left beside it";
}

TEST(LocalWriter, WrongByteCountFailsTheFileAndLeavesNothing) {
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"abc", "Size mismatch for /Volumes/CARD/A.MOV: expected 6 bytes, received 3."},
        {"abcdefg", "Size mismatch for /Volumes/CARD/A.MOV: expected 6 bytes, received 7."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        LocalWriter writer(false);
        {
            FileSink sink = writer.open(dir / "A.MOV", "/Volumes/CARD/A.MOV", 6, 1);
            sink.write(c.bytes);
            try {
                writer.finish(std::move(sink));
                ADD_FAILURE() << c.bytes << " was accepted";
            } catch (const RuntimeError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
        writer.commit();
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.bytes;
    }
}

TEST(LocalWriter, AFileThatChangedSinceTheScanIsKeptUnlessBytesAreMissing) {
    // Listed with 6 bytes; asked again after the read, the remote file has
    // `size_now` bytes.
    const struct {
        std::string bytes;
        std::int64_t size_now;
        std::string error;  // empty: kept
    } cases[] = {
        {"abcdefgh", 8, ""},  // grew before the read
        {"abc", 3, ""},       // shrank, or a link listed with its own size
        {"abc", 8, "Incomplete copy of /Volumes/CARD/A.MOV: received 3 of its 8 bytes."},
        {"abcdefg", 9, "Incomplete copy of /Volumes/CARD/A.MOV: received 7 of its 9 bytes."},
        {"abcdefgh", 7, ""},  // shrank again after the read
    };
    for (const auto& c : cases) {
        TempDir dir;
        LocalWriter writer(false);
        {
            FileSink sink = writer.open(dir / "A.MOV", "/Volumes/CARD/A.MOV", 6, 1700000000);
            sink.write(c.bytes);
            try {
                EXPECT_TRUE(writer.finish(std::move(sink), c.size_now)) << c.bytes;
                EXPECT_EQ(c.error, "") << c.bytes << " was accepted";
            } catch (const RuntimeError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
        writer.commit();
        if (c.error.empty()) {
            EXPECT_EQ(test::read_file(dir / "A.MOV"), c.bytes);
        } else {
            EXPECT_TRUE(fs::is_empty(dir.path())) << c.bytes;
        }
    }
}

// Reads from the disk and notes each range asked for; flips the byte at
// `flip_at` (counted from the file's start) when it passes.
class RecordingReader : public platform::FileReader {
public:
    explicit RecordingReader(std::uint64_t flip_at = UINT64_MAX) : _flip_at(flip_at) {}

    bool read(const fs::path& path, platform::FileRange range, const platform::ChunkSink& sink,
              std::stop_token stop) const override {
        {
            std::lock_guard lock(_lock);
            _ranges.push_back(range);
        }
        std::uint64_t at = range.offset;
        return platform::uncached_file_reader().read(
            path, range,
            [&](std::span<const char> piece) {
                std::string copy(piece.data(), piece.size());
                if (_flip_at >= at && _flip_at < at + copy.size()) copy[_flip_at - at] ^= 0x20;
                at += copy.size();
                sink(std::span<const char>(copy.data(), copy.size()));
            },
            stop);
    }

    std::vector<platform::FileRange> ranges() const {
        std::lock_guard lock(_lock);
        return _ranges;
    }

    // Waits until a range has been asked for while the file was written.
    bool saw_a_range() const {
        for (int i = 0; i < 1000; ++i) {
            if (!ranges().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::uint64_t _flip_at;
    mutable std::mutex _lock;
    mutable std::vector<platform::FileRange> _ranges;
};

constexpr std::uint64_t STEP = 256 << 10;

// Files another program placed (rsync) join the writer's record hashed where
// they lie, read through the writer's reader, and never as read back: there
// is no hash of the bytes as they arrived to compare with.
TEST(LocalWriter, FilesPlacedByAnotherProgramAreHashedWhereTheyLie) {
    TempDir dir;
    const fs::path beside = dir / "CARD" / "A001_1.MOV";
    const fs::path deep = dir / "CARD" / "SUB" / "A002.WAV";
    test::write_file(beside, "stored beside");
    test::write_file(deep, "sound");
    const RecordingReader reader;
    CopyChecks checks;
    checks.read_back = &reader;
    LocalWriter writer(true, checks);
    const std::vector<LocalWriter::PlacedFile> placed{{beside, 1700000000}, {deep, 1700000001}};

    writer.adopt_placed(placed);
    const std::vector<WrittenFile> written = writer.written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].target, beside);
    EXPECT_EQ(written[0].size, 13);
    EXPECT_EQ(written[0].remote_mtime, 1700000000);
    EXPECT_EQ(written[0].xxh128, checksum::xxh128_hex("stored beside"));
    EXPECT_FALSE(written[0].read_back);
    EXPECT_EQ(written[1].xxh128, checksum::xxh128_hex("sound"));
    EXPECT_EQ(reader.ranges().size(), 2u) << "each file is read through the writer's reader";

    // A file the other program reported but did not leave fails the lot
    // before anything more is recorded.
    const std::vector<LocalWriter::PlacedFile> missing{{dir / "CARD" / "GONE.MOV", 1}};
    EXPECT_THROW(writer.adopt_placed(missing), RuntimeError);
    EXPECT_EQ(writer.written().size(), 2u);
}

// A stop ends the hashing; what was not hashed is not recorded.
TEST(LocalWriter, AStopWhileHashingPlacedFilesRecordsNone) {
    TempDir dir;
    test::write_file(dir / "A.MOV", "clip");
    std::stop_source stop;
    stop.request_stop();
    CopyChecks checks;
    checks.stop = stop.get_token();
    LocalWriter writer(false, checks);
    const std::vector<LocalWriter::PlacedFile> placed{{dir / "A.MOV", 1}};
    writer.adopt_placed(placed);
    EXPECT_TRUE(writer.written().empty());
}

CopyChecks read_behind_checks(const platform::FileReader& reader) {
    CopyChecks checks;
    checks.read_back = &reader;
    checks.read_behind = true;
    checks.read_behind_from = 4 * STEP;
    checks.read_behind_step = STEP;
    return checks;
}

std::string media_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    return bytes;
}

// Writes `bytes` in pieces of 64 KiB; a file larger than the read-behind
// threshold has its first stretches read back before it is finished.
FileSink write_large(LocalWriter& writer, const fs::path& target, const std::string& bytes,
                     const RecordingReader& reader) {
    FileSink sink =
        writer.open(target, "/Volumes/CARD/A.MOV", static_cast<std::int64_t>(bytes.size()), 1);
    for (std::size_t at = 0; at < bytes.size(); at += 64 << 10)
        sink.write(std::string_view(bytes).substr(at, 64 << 10));
    EXPECT_TRUE(reader.saw_a_range()) << "nothing was read back while the file was written";
    return sink;
}

TEST(LocalWriter, ALargeFileIsReadBackBehindItsWriterAndCheckedWhole) {
    TempDir dir;
    const RecordingReader reader;
    const std::string bytes = media_bytes(6 * STEP + 1000);
    LocalWriter writer(true, read_behind_checks(reader));
    writer.finish(write_large(writer, dir / "A.MOV", bytes, reader));
    writer.commit();

    EXPECT_EQ(test::read_file(dir / "A.MOV"), bytes);
    const auto written = writer.written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].read_back);
    EXPECT_EQ(written[0].xxh128, checksum::xxh128_hex(bytes));
    // The ranges follow each other from the start; the last runs to the end.
    const auto ranges = reader.ranges();
    ASSERT_GE(ranges.size(), 2u);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
        EXPECT_EQ(ranges[i].offset, next);
        EXPECT_EQ(ranges[i].length % STEP, 0u);
        EXPECT_GT(ranges[i].length, 0u);
        next += ranges[i].length;
    }
    EXPECT_EQ(ranges.back().offset, next);
    EXPECT_EQ(ranges.back().length, 0u);
}

TEST(LocalWriter, ABadStretchReadBehindKeepsTheFileFromItsName) {
    TempDir dir;
    const RecordingReader reader(/*flip_at=*/STEP + 5);
    const std::string bytes = media_bytes(6 * STEP);
    LocalWriter writer(true, read_behind_checks(reader));
    writer.finish(write_large(writer, dir / "A.MOV", bytes, reader));
    try {
        writer.commit();
        ADD_FAILURE() << "the flipped byte went unnoticed";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Checksum mismatch for " + (dir / "A.MOV").string() +
                                                  ": xxh128 " + checksum::xxh128_hex(bytes) +
                                                  " as copied, ",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_TRUE(writer.written().empty());
}

TEST(LocalWriter, AFinishedFileKeepsItsNameWhenAStopEndsItsReadBack) {
    for (const bool read_behind : {false, true}) {
        SCOPED_TRACE(read_behind ? "read behind its writer" : "read back after the flush");
        TempDir dir;
        const RecordingReader reader;
        std::stop_source stop;
        CopyChecks checks = read_behind_checks(reader);
        checks.read_behind = read_behind;
        checks.stop = stop.get_token();
        const std::string bytes = media_bytes(6 * STEP + 7);
        LocalWriter writer(true, checks);
        FileSink sink = writer.open(dir / "A.MOV", "/Volumes/CARD/A.MOV",
                                    static_cast<std::int64_t>(bytes.size()), 1);
        sink.write(bytes);
        writer.finish(std::move(sink));
        stop.request_stop();
        EXPECT_NO_THROW(writer.commit());

        EXPECT_EQ(test::read_file(dir / "A.MOV"), bytes);
        const auto written = writer.written();
        ASSERT_EQ(written.size(), 1u);
        EXPECT_FALSE(written[0].read_back);
        EXPECT_EQ(written[0].xxh128, checksum::xxh128_hex(bytes));
    }
}

// A file given up in the middle, while it is read back behind its writer,
// keeps its staged file and a record of every byte that arrived, for a later
// copy to go on with; a copy whose card file has no known time leaves
// nothing, as such a copy could never be shown to be of the same file.
TEST(LocalWriter, AFileGivenUpMidwayIsKeptWithARecordForALaterCopy) {
    for (const std::int64_t mtime : {1700000000, 0}) {
        SCOPED_TRACE(mtime);
        TempDir dir;
        const RecordingReader reader;
        std::stop_source stop;
        CopyChecks checks = read_behind_checks(reader);
        checks.stop = stop.get_token();
        const std::string bytes = media_bytes(8 * STEP);
        const auto size = static_cast<std::int64_t>(10 * STEP);
        {
            LocalWriter writer(true, checks);
            FileSink sink = writer.open(dir / "A.MOV", "/Volumes/CARD/A.MOV", size, mtime);
            for (std::size_t at = 0; at < bytes.size(); at += 64 << 10)
                sink.write(std::string_view(bytes).substr(at, 64 << 10));
            stop.request_stop();
        }
        if (mtime == 0) {
            EXPECT_TRUE(fs::is_empty(dir.path()));
            continue;
        }
        EXPECT_EQ(test::names_in(dir.path()),
                  (std::vector<std::string>{".A.MOV.tavrel-part", ".A.MOV.tavrel-resume"}));
        LocalWriter next(true);
        auto decision =
            next.resume_decision(dir / "A.MOV", CardFile{"/Volumes/CARD/A.MOV", size, mtime});
        ASSERT_TRUE(decision.has_value());
        ASSERT_TRUE(decision->resumes()) << decision->detail;
        EXPECT_EQ(decision->offset, 8 * STEP);
        FileSink sink =
            next.open(dir / "A.MOV", "/Volumes/CARD/A.MOV", size, mtime, std::move(*decision));
        EXPECT_EQ(sink.resumed_from(), 8 * STEP);
        const std::string rest = media_bytes(2 * STEP);
        sink.write(rest);
        next.finish(std::move(sink));
        next.commit();
        EXPECT_EQ(test::read_file(dir / "A.MOV"), bytes + rest);
        ASSERT_EQ(next.written().size(), 1u);
        EXPECT_EQ(next.written()[0].xxh128, checksum::xxh128_hex(bytes + rest));
        EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"A.MOV"});
    }
}

// Reads from the disk, with what may go wrong for a file given by its
// name: a flipped byte, a read error, or a read held before its first byte
// until release() or a stop. Counts the reads under way.
class ScriptedReader : public platform::FileReader {
public:
    enum class Fault { Flip, Fail, Hold };

    void script(const std::string& name, Fault fault) { _faults[name] = fault; }

    bool read(const fs::path& path, platform::FileRange range, const platform::ChunkSink& sink,
              std::stop_token stop) const override {
        const std::string name = final_name(path);
        const auto it = _faults.find(name);
        const Fault* fault = it == _faults.end() ? nullptr : &it->second;
        const Counted counted(*this, name);
        if (fault != nullptr && *fault == Fault::Hold) {
            std::unique_lock lock(_lock);
            if (!_changed.wait(lock, stop, [this] { return _released; })) return false;
        }
        if (fault != nullptr && *fault == Fault::Fail) {
            throw fs::filesystem_error("cannot read back", path,
                                       std::make_error_code(std::errc::io_error));
        }
        bool flip = fault != nullptr && *fault == Fault::Flip;
        return platform::uncached_file_reader().read(
            path, range,
            [&](std::span<const char> piece) {
                std::string copy(piece.data(), piece.size());
                if (flip && !copy.empty()) copy[0] ^= 0x20;
                flip = false;
                sink(std::span<const char>(copy.data(), copy.size()));
            },
            stop);
    }

    void release() {
        {
            std::lock_guard lock(_lock);
            _released = true;
        }
        _changed.notify_all();
    }

    // Waits (10 s at most) until `reads` reads are under way at once and the
    // files `done` have been read, and answers whether they were.
    bool wait_for(std::size_t reads, const std::set<std::string>& done = {}) const {
        std::unique_lock lock(_lock);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return _under_way == reads &&
                   std::includes(_done.begin(), _done.end(), done.begin(), done.end());
        });
    }

    std::size_t most_at_once() const {
        std::lock_guard lock(_lock);
        return _most;
    }

    // The name a staged file will take.
    static std::string final_name(const fs::path& staged) {
        std::string name = staged.filename().string();
        const std::string suffix = ".tavrel-part";
        if (name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix))
            name = name.substr(1, name.size() - suffix.size() - 1);
        return name;
    }

private:
    class Counted {
    public:
        Counted(const ScriptedReader& reader, std::string name)
            : _reader(reader), _name(std::move(name)) {
            std::lock_guard lock(_reader._lock);
            _reader._most = std::max(_reader._most, ++_reader._under_way);
            _reader._changed.notify_all();
        }
        ~Counted() {
            {
                std::lock_guard lock(_reader._lock);
                --_reader._under_way;
                _reader._done.insert(_name);
            }
            _reader._changed.notify_all();
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;

    private:
        const ScriptedReader& _reader;
        std::string _name;
    };

    std::map<std::string, Fault> _faults;  // set before the writer reads
    mutable std::mutex _lock;
    mutable std::condition_variable_any _changed;
    mutable std::size_t _under_way = 0;
    mutable std::size_t _most = 0;
    mutable std::set<std::string> _done;
    bool _released = false;
};

// Read-back on the writer's own threads, where the platform reads a file
// back before its flush.
CopyChecks early_checks(const platform::FileReader& reader, std::stop_token stop = {}) {
    CopyChecks checks;
    checks.read_back = &reader;
    checks.read_behind = true;
    checks.stop = std::move(stop);
    return checks;
}

std::string photo_name(int i) { return fmt::format("IMG_{:04}.JPG", i); }

void write_photo(LocalWriter& writer, const fs::path& dir, int i) {
    const std::string bytes = media_bytes(4096 + static_cast<std::size_t>(i));
    FileSink sink = writer.open(dir / photo_name(i), "/Volumes/CARD/" + photo_name(i),
                                static_cast<std::int64_t>(bytes.size()), 1700000000);
    sink.write(bytes);
    writer.finish(std::move(sink));
}

// The small files of a batch are read back together once the batch flush
// has written them out, several at once, and none takes its name before
// every check of the batch has its result.
TEST(LocalWriter, ABatchIsReadBackSeveralFilesAtOnceAfterItsFlushBeforeAnyTakesItsName) {
    TempDir dir;
    ScriptedReader reader;
    for (int i = 0; i < 6; ++i) reader.script(photo_name(i), ScriptedReader::Fault::Hold);
    LocalWriter writer(true, early_checks(reader));
    for (int i = 0; i < 6; ++i) write_photo(writer, dir.path(), i);
    EXPECT_TRUE(reader.wait_for(0)) << "a file was read back before its batch was flushed";
    std::jthread committing([&writer] { writer.commit(); });
    EXPECT_TRUE(reader.wait_for(READ_BACKS_IN_FLIGHT))
        << "the flushed files were not read back, " << READ_BACKS_IN_FLIGHT << " at once";
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(fs::exists(dir / photo_name(i))) << "took its name before its check";
    reader.release();
    committing.join();

    EXPECT_EQ(reader.most_at_once(), READ_BACKS_IN_FLIGHT);
    const auto written = writer.written();
    ASSERT_EQ(written.size(), 6u);
    for (const auto& file : written) EXPECT_TRUE(file.read_back) << file.target;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(test::read_file(dir / photo_name(i)), media_bytes(4096 + i));
}

// Enough files for two batches to be committed in the background while the
// next ones are written; file 3's read-back goes wrong in the first.
TEST(LocalWriter, AFileWhoseReadBackGoesWrongWhileLaterFilesArriveAloneMissesItsName) {
    const struct {
        ScriptedReader::Fault fault;
        std::string error_part;
    } cases[] = {
        {ScriptedReader::Fault::Flip, "Checksum mismatch for "},
        {ScriptedReader::Fault::Fail, "cannot read back"},
    };
    constexpr int FILES = 2 * static_cast<int>(COMMIT_BATCH_FILES) + 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_part);
        TempDir dir;
        ScriptedReader reader;
        reader.script(photo_name(3), c.fault);
        LocalWriter writer(true, early_checks(reader));
        std::vector<std::string> errors;
        int finished_after_the_error = 0;
        for (int i = 0; i < FILES; ++i) {
            if (!errors.empty()) ++finished_after_the_error;
            try {
                write_photo(writer, dir.path(), i);
            } catch (const std::exception& e) {
                errors.push_back(e.what());
            }
        }
        try {
            writer.commit();
        } catch (const std::exception& e) {
            errors.push_back(e.what());
        }

        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.error_part), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(photo_name(3)), std::string::npos) << errors[0];
        EXPECT_GT(finished_after_the_error, 0) << "the error came only at the end";
        EXPECT_EQ(test::names_in(dir.path()).size(), static_cast<std::size_t>(FILES - 1))
            << "a staged file was left";
        EXPECT_FALSE(fs::exists(dir / photo_name(3)));
        const auto written = writer.written();
        ASSERT_EQ(written.size(), static_cast<std::size_t>(FILES - 1));
        for (const auto& file : written) EXPECT_TRUE(file.read_back) << file.target;
    }
}

TEST(LocalWriter, AStopWhileSeveralReadBacksAreUnderWayKeepsEveryFinishedFile) {
    TempDir dir;
    ScriptedReader reader;
    for (int i = 1; i < 8; ++i) reader.script(photo_name(i), ScriptedReader::Fault::Hold);
    std::stop_source stop;
    LocalWriter writer(true, early_checks(reader, stop.get_token()));
    for (int i = 0; i < 8; ++i) write_photo(writer, dir.path(), i);
    std::jthread committing([&writer] { EXPECT_NO_THROW(writer.commit()); });
    ASSERT_TRUE(reader.wait_for(READ_BACKS_IN_FLIGHT, {photo_name(0)}));
    stop.request_stop();
    committing.join();

    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(test::read_file(dir / photo_name(i)), media_bytes(4096 + i)) << i;
    const auto written = writer.written();
    ASSERT_EQ(written.size(), 8u);
    for (const auto& file : written) {
        EXPECT_EQ(file.read_back, file.target.filename() == photo_name(0)) << file.target;
    }
}

// A full batch goes to the disk in the background and its read-backs start
// there; a writer given up meanwhile ends them, and no file of it is left
// under any name.
TEST(LocalWriter, AWriterGivenUpWithReadBacksUnderWayLeavesNothing) {
    TempDir dir;
    ScriptedReader reader;
    constexpr int FILES = static_cast<int>(COMMIT_BATCH_FILES) + 2;
    for (int i = 0; i < FILES; ++i) reader.script(photo_name(i), ScriptedReader::Fault::Hold);
    {
        LocalWriter writer(true, early_checks(reader));
        for (int i = 0; i < FILES; ++i) write_photo(writer, dir.path(), i);
        ASSERT_TRUE(reader.wait_for(READ_BACKS_IN_FLIGHT));
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << test::names_in(dir.path()).size() << " left";
    EXPECT_TRUE(reader.wait_for(0)) << "a read-back outlived its writer";
}

}  // namespace
}  // namespace tavrel
