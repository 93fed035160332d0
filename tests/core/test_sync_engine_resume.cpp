// Resume through the whole engine, against the capture-station double: a
// clip whose station session is killed at about 70 % is taken up by the
// retry where it stopped and ends byte-identical to the card's, verified; a
// clip rewritten on the station between the two attempts, or whose staged
// prefix was damaged on disk, starts again from zero with the line, and a
// damaged prefix is never recorded as verified.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/card_history.hpp"
#include "core/checksum/xxh128.hpp"
#include "core/job_figures.hpp"
#include "core/mhl/history.hpp"
#include "core/platform/staged_file.hpp"
#include "core/sync_engine/staged_resume.hpp"
#include "support/engine_fixture.hpp"
#include "support/run_program.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EngineTest;

const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);

constexpr const char* VOLUME = "CARD";
constexpr const char* RELATIVE = "CLIP/A001.MOV";
// Large enough for the cut to land well inside the clip, small enough for a
// test (smaller under ThreadSanitizer, which copies many times slower).
// TAVREL_RESUME_CLIP_MIB runs the same tests with a camera-sized clip by
// hand (TAVREL_RESUME_CLIP_MIB=2048 needs 4 GiB of free space).
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t DEFAULT_CLIP_MIB = 64;
#else
constexpr std::uint64_t DEFAULT_CLIP_MIB = 256;
#endif
std::uint64_t clip_bytes() {
    const char* mib = std::getenv("TAVREL_RESUME_CLIP_MIB");
    return (mib != nullptr && std::atoll(mib) > 0 ? std::strtoull(mib, nullptr, 10)
                                                  : DEFAULT_CLIP_MIB)
           << 20;
}
const std::uint64_t CLIP_BYTES = clip_bytes();
constexpr std::int64_t CLIP_MTIME = 1765900000;

std::string xxhsum(const fs::path& file) {
    const auto run = test::run_program("xxhsum", {"-H2", file.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out.substr(0, 32);
}

class ResumedCard : public EngineTest, public ::testing::WithParamInterface<TransferEngine> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        options.transfer_engine = GetParam();
        options.retry_delay = 10ms;
        station().create_volume(VOLUME);
        station().create_random_file(station_path(), CLIP_BYTES, 7, CLIP_MTIME);
    }

    static std::string station_path() { return fmt::format("/Volumes/{}/{}", VOLUME, RELATIVE); }
    fs::path local_clip() const { return local_file(VOLUME, RELATIVE); }
    fs::path staged() const { return platform::StagedFile::temp_path_for(local_clip()); }

    // One cycle whose first attempt loses its station session once about
    // 70 % of the clip was written; `between` runs in the pause before the
    // retry, once the first attempt has ended. The engine's clock moves on
    // by seconds at each look, so that every write reports its progress.
    void copy_card_cut_at_seventy_percent(const std::function<void()>& between = {}) {
        options.monotonic_clock = [ticks = std::make_shared<std::atomic<std::int64_t>>(0)] {
            return 2.0 * static_cast<double>(ticks->fetch_add(1));
        };
        options.retry_pause = [between, done = false](std::chrono::milliseconds) mutable {
            if (between && !std::exchange(done, true)) between();
        };
        SyncCallbacks callbacks = events.callbacks();
        callbacks.on_file_progress = [this, record = callbacks.on_file_progress](double percent) {
            record(percent);
            if (percent >= 70.0 && percent < 100.0 && !_cut.exchange(true))
                station().kill_sessions();
        };
        auto engine = make_engine(std::move(callbacks));
        run_cycle(*engine);
        ASSERT_TRUE(_cut.load()) << "the clip was never cut off";
    }

    std::atomic<bool> _cut{false};

    bool logged_starting(const std::string& prefix) const {
        const auto messages = events.messages();
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.starts_with(prefix); });
    }

    // The card was ejected, its clip on disk is the card's bytes and so is
    // its manifest hash; the card's record shows it verified.
    void expect_clip_is_the_cards(std::int64_t resumed) const {
        ASSERT_TRUE(station().is_ejected(VOLUME)) << all_lines();
        const std::string card = xxhsum(station().root() / "Ejected" / VOLUME / RELATIVE);
        EXPECT_EQ(fs::file_size(local_clip()), CLIP_BYTES);
        EXPECT_EQ(xxhsum(local_clip()), card);
        const mhl::History history = mhl::History::load(local_root() / VOLUME);
        ASSERT_NE(history.find(RELATIVE), nullptr);
        EXPECT_EQ(history.find(RELATIVE)->xxh128, card);
        const auto cards = events.finished_cards();
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards[0].result, CardResult::Copied);
        EXPECT_TRUE(cards[0].verified);
        EXPECT_EQ(cards[0].files_resumed, resumed);
        EXPECT_TRUE(unfinished_copies(local_root() / VOLUME).empty());
    }

    std::string all_lines() const { return fmt::format("{}", fmt::join(events.messages(), "\n")); }
};

// The resumed offset is read from the line ("Resuming CLIP/A001.MOV at
// 180.0 MB of 256.0 MB.", or GB for a larger clip): the second attempt asks
// the station for the clip from there on only.
double resumed_at_mb(const std::vector<std::string>& messages) {
    const std::string prefix = fmt::format("Resuming {} at ", RELATIVE);
    for (const auto& m : messages) {
        if (!m.starts_with(prefix)) continue;
        std::size_t unit = 0;
        const double figure = std::stod(m.substr(prefix.size()), &unit);
        return m.compare(prefix.size() + unit, 3, " GB") == 0 ? figure * 1024 : figure;
    }
    return -1.0;
}

TEST_P(ResumedCard, AClipCutOffAtSeventyPercentResumesAndEndsAsTheCardsBytes) {
    copy_card_cut_at_seventy_percent();
    const double at = resumed_at_mb(events.messages());
    ASSERT_GT(at, 0.0) << all_lines();
    const double clip_mb = static_cast<double>(CLIP_BYTES) / (1 << 20);
    EXPECT_NE(
        all_lines().find(fmt::format(" of {}.", size_text(static_cast<std::int64_t>(CLIP_BYTES)))),
        std::string::npos)
        << all_lines();
    // No more than about 40 % of the clip in the second attempt.
    EXPECT_GE(at, clip_mb * 0.6);
    expect_clip_is_the_cards(1);
}

// The damaged prefix is found when it is read back from the disk; the clip
// is copied again from zero and proven whole.
TEST_P(ResumedCard, ADamagedStagedPrefixStartsTheClipAgainFromZero) {
    copy_card_cut_at_seventy_percent([this] {
        // A byte of what the record vouches for.
        ASSERT_TRUE(fs::exists(resume_record_path(staged())));
        std::fstream file(staged(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(4096);
        char byte = 0;
        file.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x01);
        file.seekp(4096);
        file.write(&byte, 1);
    });
    EXPECT_TRUE(logged_starting(fmt::format(
        "Starting {} again from the beginning: the interrupted copy read back from the disk with "
        "other bytes than arrived.",
        RELATIVE)))
        << all_lines();
    EXPECT_EQ(resumed_at_mb(events.messages()), -1.0);
    expect_clip_is_the_cards(0);
}

// The clip rewritten on the station between the two attempts (same name,
// other bytes, another time): the staged file is thrown away with the line
// and the new clip copied from zero and verified. The transfer asks the
// station for the file's size and time before it takes up a staged file.
TEST_P(ResumedCard, AClipRewrittenBetweenTheAttemptsIsCopiedFromZero) {
    copy_card_cut_at_seventy_percent(
        [this] { station().create_random_file(station_path(), CLIP_BYTES, 8, CLIP_MTIME + 60); });
    EXPECT_TRUE(logged_starting(fmt::format(
        "Starting {} again from the beginning: the card file changed since the interrupted copy.",
        RELATIVE)))
        << all_lines();
    expect_clip_is_the_cards(0);
}

INSTANTIATE_TEST_SUITE_P(BothSftpClients, ResumedCard,
                         ::testing::Values(TransferEngine::Sftp, TransferEngine::LibsshSftp),
                         [](const auto& info) {
                             return info.param == TransferEngine::Sftp ? "OpenSsh" : "SshLibrary";
                         });

}  // namespace
}  // namespace tavrel
