// Reading finished files back from disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/read_back.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Gathers a whole file into one string through the sink. The default stop token has no stop source
// behind it, so such a read can't be stopped early. A read that reports itself incomplete marks
// the test as failed but still returns the bytes gathered so far.
std::string read_back(const fs::path& path, std::stop_token stop = {}) {
    std::string bytes;
    const bool complete = platform::uncached_file_reader().read(
        path, [&bytes](std::span<const char> piece) { bytes.append(piece.data(), piece.size()); },
        stop);
    EXPECT_TRUE(complete);
    return bytes;
}

TEST(ReadBack, GivesEveryByteOfAFileInBoundedPieces) {
    TempDir dir;
    // Two full chunks and three bytes over, so the file cannot fit in one piece and its length is
    // not a whole number of chunks.
    std::string bytes(2 * platform::READ_BACK_CHUNK_BYTES + 3, '\0');
    // 7 and 251 share no factor, so the pattern runs through 251 different values before it
    // repeats. A piece that lands in the wrong place therefore shows up, unless it is off by a
    // multiple of 251 bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    test::write_file(dir / "A001.MOV", bytes);
    std::size_t largest = 0;
    std::string got;
    platform::uncached_file_reader().read(dir / "A001.MOV",
                                          [&](std::span<const char> piece) {
                                              largest = std::max(largest, piece.size());
                                              got.append(piece.data(), piece.size());
                                          },
                                          {});
    EXPECT_EQ(got, bytes);
    EXPECT_LE(largest, platform::READ_BACK_CHUNK_BYTES);
}

TEST(ReadBack, GivesTheBytesOfARange) {
    TempDir dir;
    std::string bytes(2 * platform::READ_BACK_CHUNK_BYTES + 3, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    test::write_file(dir / "A001.MOV", bytes);
    const std::uint64_t chunk = platform::READ_BACK_CHUNK_BYTES;
    // Each entry is an offset and a length, where length 0 means up to the end of the file. The
    // file ends at 2 * chunk + 3, so the fourth entry asks for 100 bytes and gets 2.
    const platform::FileRange ranges[] = {
        {0, 10},                 // the start
        {chunk - 2, 5},          // across a piece's end
        {chunk, 0},              // from a point to the end
        {2 * chunk + 1, 100},    // past the end: what there is
        {bytes.size() + 10, 0},  // beyond the end: nothing
    };
    for (const auto& range : ranges) {
        std::string got;
        // A range that reaches past the end, or starts there, still counts as a complete read.
        EXPECT_TRUE(platform::uncached_file_reader().read(
            dir / "A001.MOV", range,
            [&](std::span<const char> piece) { got.append(piece.data(), piece.size()); }, {}));
        // substr throws when its start is past the end of the string, so the offset is clamped
        // first; the last range then expects an empty string.
        const std::size_t from = std::min<std::size_t>(range.offset, bytes.size());
        EXPECT_EQ(got, bytes.substr(from, range.length == 0 ? std::string::npos : range.length))
            << range.offset << "+" << range.length;
    }
}

// The first byte equals the seed for seeds below 251, so files made with different small seeds
// differ from their first byte on.
std::string numbered_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
    return bytes;
}

// The reader keeps a buffer per thread; reads on other threads, and a read
// started from within a sink, must each see their own file's bytes.
TEST(ReadBack, ReadsAtOnceOnSeveralThreadsAndWithinASinkKeepTheirBytes) {
    TempDir dir;
    constexpr unsigned FILES = 6;
    std::vector<std::string> contents;
    for (unsigned i = 0; i < FILES; ++i) {
        contents.push_back(numbered_bytes(platform::READ_BACK_CHUNK_BYTES + 4096 * i + i, i));
        test::write_file(dir / std::to_string(i), contents.back());
    }
    std::vector<int> wrong(FILES, 0);
    std::string nested;
    {
        // The jthreads join when this vector leaves its block, so the checks below run only after
        // the readers have finished. Each thread writes its own element of wrong, and only the
        // thread for file 0 writes nested, so no lock is needed.
        std::vector<std::jthread> readers;
        for (unsigned i = 0; i < FILES; ++i) {
            readers.emplace_back([&, i] {
                for (int round = 0; round < 3; ++round) {
                    std::string got;
                    platform::uncached_file_reader().read(
                        dir / std::to_string(i),
                        [&](std::span<const char> piece) {
                            // The nested read runs while the outer piece is still waiting to be
                            // appended. If both reads shared one buffer, the piece would by then
                            // hold bytes of file 5 and the comparison for file 0 would fail.
                            if (i == 0 && round == 0 && got.empty())
                                nested = read_back(dir / std::to_string(FILES - 1));
                            got.append(piece.data(), piece.size());
                        },
                        {});
                    if (got != contents[i]) ++wrong[i];
                }
            });
        }
    }
    EXPECT_EQ(wrong, std::vector<int>(FILES, 0)) << "rounds with wrong bytes, by file";
    EXPECT_EQ(nested, contents[FILES - 1]);
}

TEST(ReadBack, EmptyFileGivesNothing) {
    TempDir dir;
    test::write_file(dir / "empty.XML", "");
    EXPECT_EQ(read_back(dir / "empty.XML"), "");
}

TEST(ReadBack, StopEndsTheReadPartWay) {
    TempDir dir;
    // Three chunks need at least three pieces, so a stop requested during the first piece leaves
    // data unread. The read must then return false without calling the sink again.
    test::write_file(dir / "A001.MOV", std::string(3 * platform::READ_BACK_CHUNK_BYTES, 'x'));
    std::stop_source stop;
    std::size_t pieces = 0;
    const bool complete = platform::uncached_file_reader().read(
        dir / "A001.MOV",
        [&](std::span<const char>) {
            ++pieces;
            stop.request_stop();
        },
        stop.get_token());
    EXPECT_FALSE(complete);
    EXPECT_EQ(pieces, 1u);
}

TEST(ReadBack, MissingFileIsAFileSystemError) {
    TempDir dir;
    EXPECT_THROW(read_back(dir / "gone.MOV"), fs::filesystem_error);
}

}  // namespace
}  // namespace tavrel
