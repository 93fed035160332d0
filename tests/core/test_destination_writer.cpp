// The writer's fan-out: one stream of a card file, hashed once, written to a
// staged file on each destination that needs it, each with its own batch and
// read-back; a destination that fails is dropped while the others go on.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/checksum/xxh128.hpp"
#include "core/platform/read_back.hpp"
#include "core/sync_engine/local_writer.hpp"
#include "support/drive_that_lies.hpp"
#include "support/exfat_drive.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string clip_bytes(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7) % 251);
    return bytes;
}

CopyChecks checks_with(const platform::FileReader& reader, bool read_behind) {
    CopyChecks checks;
    checks.read_back = &reader;
    checks.read_behind = read_behind;
    return checks;
}

// Streams `bytes` as a transport does, in pieces of 64 KiB, to the copies
// routed for `target`.
void stream(LocalWriter& writer, const fs::path& target, std::vector<CopyTarget> copies,
            const std::string& bytes) {
    writer.route(target, std::move(copies));
    FileSink sink = writer.open(target, "/Volumes/CARD/" + target.filename().string(),
                                static_cast<std::int64_t>(bytes.size()), 1700000000);
    for (std::size_t at = 0; at < bytes.size(); at += 64 << 10)
        sink.write(std::string_view(bytes).substr(at, 64 << 10));
    writer.finish(std::move(sink));
}

std::vector<std::string> staged_names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (platform::StagedFile::is_temp_name(entry.path().filename()))
            names.push_back(entry.path().string());
    }
    return names;
}

TEST(DestinationWriter, OneStreamReachesEveryDestinationThatNeedsTheFile) {
    TempDir first;
    TempDir second;
    const platform::FileReader& reader = platform::uncached_file_reader();
    LocalWriter writer(true, checks_with(reader, platform::reads_back_while_written()), 2);
    const std::string both = clip_bytes(300000, 1);
    const std::string second_only = clip_bytes(5000, 2);
    stream(writer, first / "A001.MOV", {{0, first / "A001.MOV"}, {1, second / "A001.MOV"}}, both);
    // Already in place on the first destination: only the second gets it.
    stream(writer, first / "A002.MOV", {{1, second / "CLIP" / "A002.MOV"}}, second_only);
    writer.commit();

    EXPECT_TRUE(writer.failed_destinations().empty());
    EXPECT_EQ(test::read_file(first / "A001.MOV"), both);
    EXPECT_EQ(test::read_file(second / "A001.MOV"), both);
    EXPECT_EQ(test::read_file(second / "CLIP" / "A002.MOV"), second_only);
    EXPECT_FALSE(fs::exists(first / "A002.MOV"));
    std::map<fs::path, WrittenFile> written;
    for (const WrittenFile& file : writer.written()) written[file.target] = file;
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[first / "A001.MOV"].destination, 0u);
    EXPECT_EQ(written[second / "A001.MOV"].destination, 1u);
    EXPECT_EQ(written[second / "CLIP" / "A002.MOV"].destination, 1u);
    EXPECT_EQ(written[second / "A001.MOV"].xxh128, checksum::xxh128_hex(both));
    for (const auto& [target, file] : written) EXPECT_TRUE(file.read_back) << target;
}

// Both ways a read-back is done: right after each file (the platform reads
// a file back before its flush) and after the batch flush.
TEST(DestinationWriter, AReadBackMismatchOnOneDestinationFailsThatOneAlone) {
    for (const bool read_behind : {true, false}) {
        SCOPED_TRACE(read_behind ? "read back at once" : "read back after the flush");
        TempDir first;
        TempDir second;
        test::DriveThatLies reader(second.path());
        LocalWriter writer(true, checks_with(reader, read_behind), 2);
        std::vector<std::string> clips;
        for (int i = 0; i < 3; ++i) {
            clips.push_back(clip_bytes(20000 + static_cast<std::size_t>(i), i));
            const std::string name = "A00" + std::to_string(i) + ".MOV";
            EXPECT_NO_THROW(stream(writer, first / name, {{0, first / name}, {1, second / name}},
                                   clips.back()));
        }
        EXPECT_NO_THROW(writer.commit());

        const auto failed = writer.failed_destinations();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed.at(1), "failed its read-back check");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(test::read_file(first / ("A00" + std::to_string(i) + ".MOV")),
                      clips[static_cast<std::size_t>(i)]);
        }
        EXPECT_TRUE(test::names_in(second.path()).empty()) << "a copy took its name there";
        for (const WrittenFile& file : writer.written()) EXPECT_EQ(file.destination, 0u);
    }
}

// A destination that fills up in the middle of a card: its partial file
// goes, nothing more is written to it, and the first destination gets every
// file at once, without a failed attempt.
TEST(DestinationWriter, AFullDestinationIsDroppedAndTheOthersGoOn) {
    if (const auto why = test::LoopDrive::unavailable_reason()) GTEST_SKIP() << *why;
    TempDir first;
    test::LoopDrive drive(2ull << 20);
    const fs::path second = drive.root() / "Footage";
    LocalWriter writer(true, checks_with(platform::uncached_file_reader(), false), 2);
    std::vector<std::string> clips;
    for (int i = 0; i < 8; ++i) {
        clips.push_back(clip_bytes(512 << 10, i));
        const std::string name = "A00" + std::to_string(i) + ".MOV";
        ASSERT_NO_THROW(
            stream(writer, first / name, {{0, first / name}, {1, second / name}}, clips.back()));
    }
    ASSERT_NO_THROW(writer.commit());

    const auto failed = writer.failed_destinations();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.at(1), "is full");
    for (int i = 0; i < 8; ++i) {
        const std::string name = "A00" + std::to_string(i) + ".MOV";
        EXPECT_EQ(test::read_file(first / name), clips[static_cast<std::size_t>(i)]) << name;
        // What the full drive holds under a real name is whole.
        if (fs::exists(second / name)) {
            EXPECT_EQ(test::read_file(second / name), clips[static_cast<std::size_t>(i)]) << name;
        }
    }
    EXPECT_TRUE(staged_names_in(second).empty());
    EXPECT_LT(test::names_in(second).size(), 8u);
}

// Bytes that appear nowhere else on a drive.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Whether the drive's image holds `bytes` (whole blocks of a file start on
// a block of the drive).
bool drive_holds(const test::LoopDrive& drive, const std::string& bytes) {
    return test::read_file(drive.image()).find(bytes.substr(0, 4096)) != std::string::npos;
}

// A file the writer records as copied is on the drive, not only in memory:
// a power cut or a pulled drive right after it cannot lose it. Both ways in:
// streamed by a transport, and placed by another program (rsync). The same
// writing without the flush shows that the check can tell: its bytes are
// not on the drive yet (unless the kernel wrote them out on its own, which
// leaves nothing to tell). The copies are not read back here: reading a
// file back from the device writes it out on the way.
TEST(DestinationWriter, AFileRecordedAsCopiedIsOnTheDriveAlready) {
    if (const auto why = test::LoopDrive::unavailable_reason()) GTEST_SKIP() << *why;
    const struct {
        const char* name;
        bool placed;
    } ways[] = {{"streamed", false}, {"placed by another program", true}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        test::LoopDrive drive(16ull << 20);
        const fs::path folder = drive.root() / "Footage";
        fs::create_directories(folder);
        const auto copy = [&](bool flush, const std::string& name, const std::string& bytes) {
            // Unhashed: reading a copy back from the device writes it out
            // first, which would hide a missing flush.
            CopyChecks unchecked;
            unchecked.hash = false;
            LocalWriter writer(flush, unchecked);
            if (way.placed) {
                test::write_file(folder / name, bytes);
                const LocalWriter::PlacedFile placed[] = {{folder / name, 1700000000}};
                writer.adopt_placed(placed);
            } else {
                stream(writer, folder / name, {{0, folder / name}}, bytes);
                writer.commit();
            }
            ASSERT_EQ(writer.written().size(), 1u);
        };
        const std::string unflushed = random_bytes(256 << 10, 3);
        copy(false, "A001.MOV", unflushed);
        if (drive_holds(drive, unflushed))
            GTEST_SKIP() << "the kernel wrote an unflushed file out at once: nothing to tell";
        const std::string flushed = random_bytes(256 << 10, 5);
        copy(true, "A002.MOV", flushed);
        EXPECT_TRUE(drive_holds(drive, flushed)) << "recorded as copied while only in memory";
    }
}

// With no other healthy destination, a failure is the attempt's, as with a
// single destination: it is raised, and a destination marked missing never
// sees a byte.
TEST(DestinationWriter, TheLastHealthyDestinationFailingIsRaised) {
    TempDir first;
    TempDir second;
    test::DriveThatLies reader(first.path());
    LocalWriter writer(true, checks_with(reader, false), 2);
    writer.fail_destination(1, DESTINATION_NOT_MOUNTED_TEXT);
    stream(writer, first / "A001.MOV", {{0, first / "A001.MOV"}, {1, second / "A001.MOV"}},
           clip_bytes(1000, 1));
    EXPECT_THROW(writer.commit(), ReadBackMismatch);
    EXPECT_TRUE(test::names_in(second.path()).empty());
    EXPECT_FALSE(fs::exists(first / "A001.MOV"));
    EXPECT_EQ(writer.failed_destinations().at(1), DESTINATION_NOT_MOUNTED_TEXT);
}

TEST(DestinationWriter, FailuresAreNamedForTheOperator) {
    const struct {
        std::errc code;
        std::string text;
    } cases[] = {
        {std::errc::no_space_on_device, "is full"},
        {std::errc::read_only_file_system, "is read-only"},
        {std::errc::permission_denied, "is read-only"},
        {std::errc::no_such_file_or_directory, DESTINATION_NOT_MOUNTED_TEXT},
        {std::errc::io_error, DESTINATION_NOT_MOUNTED_TEXT},
    };
    for (const auto& c : cases) {
        const fs::filesystem_error error("write", "/x", std::make_error_code(c.code));
        EXPECT_EQ(destination_failure_text(error), c.text) << error.what();
    }
    EXPECT_EQ(destination_failure_text(ReadBackMismatch("Checksum mismatch")),
              "failed its read-back check");
    EXPECT_EQ(destination_failure_text(RuntimeError("odd")), "failed: odd");
}

}  // namespace
}  // namespace tavrel
