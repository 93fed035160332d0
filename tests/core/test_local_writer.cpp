#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/errors.hpp"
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

}  // namespace
}  // namespace tavrel
