#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/checksum/xxh128.hpp"
#include "core/errors.hpp"
#include "core/platform/read_back.hpp"
#include "core/sync_engine/local_writer.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::int64_t mtime_seconds(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mtim.tv_sec;
}

TEST(ApplyRemoteMtime, SetsWholeSecondsAndLeavesZeroAlone) {
    TempDir dir;
    test::write_file(dir / "a", "x");
    apply_remote_mtime(dir / "a", 1700000000);
    EXPECT_EQ(mtime_seconds(dir / "a"), 1700000000);
    apply_remote_mtime(dir / "a", 0);
    EXPECT_EQ(mtime_seconds(dir / "a"), 1700000000);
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
    EXPECT_EQ(mtime_seconds(target), 1700000000);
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

TEST(LocalWriter, AFileGivenUpWhileReadBehindLeavesNothing) {
    TempDir dir;
    const RecordingReader reader;
    std::stop_source stop;
    CopyChecks checks = read_behind_checks(reader);
    checks.stop = stop.get_token();
    {
        LocalWriter writer(true, checks);
        FileSink sink = write_large(writer, dir / "A.MOV", media_bytes(8 * STEP), reader);
        stop.request_stop();
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tavrel
