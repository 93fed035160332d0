// The pieces of a resumed copy together, against the capture-station
// double: a download cut off at about 70 % leaves its staged file and
// record; the next attempt proves the prefix from the disk, asks the station
// only for the rest, and ends with the card's bytes and the card's hash.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checksum/xxh128.hpp"
#include "core/platform/read_back.hpp"
#include "core/platform/staged_file.hpp"
#include "core/ssh/sftp.hpp"
#include "core/ssh/sftp_reader.hpp"
#include "core/ssh/ssh_errors.hpp"
#include "core/sync_engine/staged_resume.hpp"
#include "support/station_ssh.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::StationSession;
using test::StationTest;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t CLIP_BYTES = 256 * MiB;
constexpr std::int64_t CLIP_MTIME = 1765900000;
constexpr const char* CLIP = "/Volumes/A001/CLIP/A001.MOV";

// The staged file as its writer holds it: appended to, flushed on request.
class StagedWriter {
public:
    explicit StagedWriter(const fs::path& path)
        : _path(path), _out(path, std::ios::binary | std::ios::app) {}
    void write(const char* data, std::size_t size) {
        _out.write(data, static_cast<std::streamsize>(size));
    }
    void flush() {
        _out.flush();
        const int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot flush " + _path.string());
        }
        ::close(fd);
    }

private:
    fs::path _path;
    std::ofstream _out;
};

class ResumedCopy : public StationTest {
protected:
    // Downloads the clip into the staged file from `offset` on, with
    // `hasher` holding the bytes before it, keeping the record as it goes;
    // `cut_at` kills the station's sessions once that many bytes of the
    // file are in. Answers the bytes the station sent, and whether the
    // read ended in a network error.
    std::pair<std::uint64_t, bool> download(checksum::Xxh128Hasher& hasher, std::uint64_t offset,
                                            std::optional<std::uint64_t> cut_at,
                                            bool record_at_end) {
        StagedWriter writer(staged);
        ResumeRecorder recorder(staged, CLIP, static_cast<std::int64_t>(CLIP_BYTES), CLIP_MTIME,
                                offset, 16 * MiB);
        const FlushStaged flush = [&] { writer.flush(); };
        StationSession s(station());
        ssh::Sftp sftp(s.session);
        auto file = sftp.open(CLIP);
        ssh::SftpReader reader(file, CLIP_BYTES);
        reader.start_at(offset);
        std::vector<char> chunk;
        bool dropped = false;
        try {
            while (reader.next_chunk(chunk)) {
                writer.write(chunk.data(), chunk.size());
                hasher.update(std::span<const char>(chunk));
                if (recorder.due(hasher)) recorder.record(hasher, flush);
                if (cut_at && hasher.bytes_hashed() >= *cut_at) {
                    station().kill_sessions();
                    cut_at.reset();
                }
            }
        } catch (const ssh::NetworkError&) {
            dropped = true;
        }
        if (record_at_end) recorder.record(hasher, flush);
        return {reader.bytes_read(), dropped};
    }

    test::TempDir dir;
    fs::path staged = platform::StagedFile::temp_path_for(dir / "CLIP/A001.MOV");
};

TEST_F(ResumedCopy, ACopyCutOffAtSeventyPercentResumesAndAsksOnlyForTheRest) {
    const fs::path card = station().create_random_file(CLIP, CLIP_BYTES, 41, CLIP_MTIME);
    const auto card_sum = checksum::xxh128_of_file(card, platform::uncached_file_reader());
    ASSERT_TRUE(card_sum.has_value());
    const struct {
        const char* name;
        bool record_at_end;  // false: the program was killed, only the steps were recorded
    } cases[] = {{"connection dropped", true}, {"program killed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(staged.parent_path());
        {
            checksum::Xxh128Hasher first;
            const auto [sent, dropped] = download(first, 0, CLIP_BYTES * 7 / 10, c.record_at_end);
            ASSERT_TRUE(dropped) << "the first attempt was not cut off";
            ASSERT_LT(sent, CLIP_BYTES);
        }
        auto decision =
            decide_resume(staged, {CLIP, static_cast<std::int64_t>(CLIP_BYTES), CLIP_MTIME},
                          platform::uncached_file_reader());
        ASSERT_TRUE(decision.has_value());
        ASSERT_TRUE(decision->resumes()) << decision->detail;
        EXPECT_GE(decision->offset, CLIP_BYTES * 6 / 10);

        checksum::Xxh128Hasher hasher = std::move(*decision->hasher);
        const auto [sent, dropped] = download(hasher, decision->offset, std::nullopt, true);
        EXPECT_FALSE(dropped);
        EXPECT_EQ(sent, CLIP_BYTES - decision->offset);
        EXPECT_LE(sent, CLIP_BYTES * 4 / 10);
        // The hash that went on from the prefix is the card file's, and so
        // is what the disk holds.
        EXPECT_EQ(hasher.hex(), card_sum->xxh128);
        const auto on_disk = checksum::xxh128_of_file(staged, platform::uncached_file_reader());
        ASSERT_TRUE(on_disk.has_value());
        EXPECT_EQ(on_disk->xxh128, card_sum->xxh128);
        EXPECT_EQ(on_disk->size, CLIP_BYTES);
        EXPECT_EQ(remove_unfinished_copies(dir.path()), 1u);
    }
    station().kill_sessions();
    station().remove_volume("A001");
}

TEST_F(ResumedCopy, ACardFileRewrittenBetweenTheAttemptsStartsAgainFromZero) {
    station().create_random_file(CLIP, CLIP_BYTES, 42, CLIP_MTIME);
    fs::create_directories(staged.parent_path());
    {
        checksum::Xxh128Hasher first;
        ASSERT_TRUE(download(first, 0, CLIP_BYTES / 2, true).second);
    }
    // Same name, other bytes, another time.
    const fs::path card = station().create_random_file(CLIP, CLIP_BYTES, 43, CLIP_MTIME + 60);
    const auto decision =
        decide_resume(staged, {CLIP, static_cast<std::int64_t>(CLIP_BYTES), CLIP_MTIME + 60},
                      platform::uncached_file_reader());
    ASSERT_TRUE(decision.has_value());
    EXPECT_FALSE(decision->resumes());
    EXPECT_EQ(decision->discarded, DiscardReason::CardChanged);
    EXPECT_EQ(discarded_line("CLIP/A001.MOV", *decision->discarded),
              "Starting CLIP/A001.MOV again from the beginning: the card file changed since the "
              "interrupted copy.");
    EXPECT_TRUE(fs::is_empty(staged.parent_path()));

    checksum::Xxh128Hasher hasher;
    const auto [sent, dropped] = download(hasher, 0, std::nullopt, false);
    EXPECT_FALSE(dropped);
    EXPECT_EQ(sent, CLIP_BYTES);
    EXPECT_EQ(hasher.hex(),
              checksum::xxh128_of_file(card, platform::uncached_file_reader())->xxh128);
    EXPECT_EQ(checksum::xxh128_of_file(staged, platform::uncached_file_reader())->xxh128,
              hasher.hex());
    station().kill_sessions();
    station().remove_volume("A001");
}

}  // namespace
}  // namespace tavrel
