// XXH3-128 checksums, compared with the reference program xxhsum on real
// files, whole and in pieces, read as the copy check reads them back.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "core/checksum/xxh128.hpp"
#include "core/platform/read_back.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using checksum::Xxh128Hasher;
using test::TempDir;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// What `xxhsum -H2` prints for the file: the hash before the two blanks.
std::string xxhsum_of(const fs::path& file) {
    const test::ProgramResult result = test::run_program("xxhsum", {"-H2", file.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out.substr(0, result.out.find(' '));
}

bool have_xxhsum() { return test::run_program("xxhsum", {"-V"}).exit_code == 0; }

struct SizeCase {
    const char* name;
    std::size_t size;
};

// XXH3 takes different paths below 16, 128 and 240 bytes and per 1 KiB
// stripe; the read-back hands over 1 MiB at a time.
const SizeCase SIZES[] = {
    {"empty", 0},
    {"one byte", 1},
    {"below 16", 15},
    {"below 128", 100},
    {"at 240", 240},
    {"odd stripes", 5000},
    {"one read-back piece", platform::READ_BACK_CHUNK_BYTES},
    {"several read-back pieces", 3 * platform::READ_BACK_CHUNK_BYTES + 12345},
};

TEST(Xxh128, FilesHashLikeXxhsumWholeInPiecesAndReadBack) {
    if (!have_xxhsum()) GTEST_SKIP() << "xxhsum (Debian package xxhash) is not installed";
    TempDir dir;
    unsigned seed = 1;
    for (const SizeCase& c : SIZES) {
        SCOPED_TRACE(c.name);
        const std::string bytes = random_bytes(c.size, seed++);
        const fs::path file = dir / c.name;
        test::write_file(file, bytes);
        const std::string expected = xxhsum_of(file);
        ASSERT_EQ(expected.size(), 32u);

        EXPECT_EQ(checksum::xxh128_hex(bytes), expected);

        // Pieces of uneven sizes, as the network delivers them.
        Xxh128Hasher pieces;
        std::size_t at = 0;
        for (std::size_t step = 1; at < bytes.size(); step = step * 3 + 1) {
            const std::size_t n = std::min(step, bytes.size() - at);
            pieces.update(std::string_view(bytes).substr(at, n));
            at += n;
        }
        EXPECT_EQ(pieces.hex(), expected);
        EXPECT_EQ(pieces.bytes_hashed(), c.size);

        const auto read_back = checksum::xxh128_of_file(file, platform::uncached_file_reader());
        ASSERT_TRUE(read_back.has_value());
        EXPECT_EQ(read_back->xxh128, expected);
        EXPECT_EQ(read_back->size, c.size);
    }
}

TEST(Xxh128, DigestSoFarLeavesTheStreamOpenAndResetStartsOver) {
    Xxh128Hasher hasher;
    hasher.update(std::string_view("A001"));
    EXPECT_EQ(hasher.hex(), checksum::xxh128_hex("A001"));
    hasher.update(std::string_view("C002"));
    EXPECT_EQ(hasher.hex(), checksum::xxh128_hex("A001C002"));
    hasher.reset();
    EXPECT_EQ(hasher.hex(), checksum::xxh128_hex(""));
    EXPECT_EQ(hasher.bytes_hashed(), 0u);
}

TEST(Xxh128, DigestsTakenPartWayThroughALargeStreamLeaveItsEndUnchanged) {
    // A resumed copy records the value of its prefix at many points and then
    // goes on with the same hasher.
    const std::string bytes = random_bytes(3 * platform::READ_BACK_CHUNK_BYTES + 999, 11);
    Xxh128Hasher hasher;
    std::size_t at = 0;
    for (const std::size_t cut :
         {std::size_t{1000}, std::size_t{1 << 20}, std::size_t{(1 << 20) + 17}, bytes.size()}) {
        hasher.update(std::string_view(bytes).substr(at, cut - at));
        at = cut;
        EXPECT_EQ(hasher.hex(), checksum::xxh128_hex(std::string_view(bytes).substr(0, cut)))
            << cut;
    }
}

TEST(Xxh128, StopEndsAFileHashWithoutAResult) {
    TempDir dir;
    test::write_file(dir / "A001.MOV", random_bytes(2 * platform::READ_BACK_CHUNK_BYTES, 7));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(checksum::xxh128_of_file(dir / "A001.MOV", platform::uncached_file_reader(),
                                          stop.get_token())
                     .has_value());
}

TEST(Xxh128, MissingFileIsAFileSystemError) {
    TempDir dir;
    EXPECT_THROW(checksum::xxh128_of_file(dir / "gone.MOV", platform::uncached_file_reader()),
                 fs::filesystem_error);
}

}  // namespace
}  // namespace tavrel
