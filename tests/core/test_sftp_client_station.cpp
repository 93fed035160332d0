// A station that withholds one read of a large clip, through the engine and
// the capture-station double: the SFTP client holds no more than its request
// window of the replies behind the missing one, the attempt ends with the
// no-data line at the default limit, and the retry on a new connection
// copies the clip whole.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/sftp/openssh.hpp"
#include "core/ssh/watchdog.hpp"
#include "support/engine_fixture.hpp"
#include "support/run_program.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EngineEvents;
using test::EngineTest;

const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);

constexpr std::uint64_t CLIP_BYTES = 1ull << 30;
constexpr std::uint64_t MEMORY_BOUND = 128ull << 20;

// A digest of a large file read in pieces, so as not to hold it whole.
std::uint64_t digest_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    std::uint64_t hash = 14695981039346656037ull;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            hash ^= static_cast<std::uint8_t>(buffer[static_cast<std::size_t>(i)]);
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

class WithheldRead : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!sftp::usable_openssh_client()) GTEST_SKIP() << "no usable OpenSSH client";
    }

    void TearDown() override {
        if (!IsSkipped()) {
            station().kill_sessions();
            station().remove_volume("CARD");
        }
        EngineTest::TearDown();
    }
};

TEST_F(WithheldRead, MemoryStaysBoundedTheAttemptFailsAndTheRetryCopiesTheClip) {
    options.transfer_engine = TransferEngine::Sftp;
    ASSERT_EQ(options.no_progress_limit, ssh::NO_PROGRESS_LIMIT);
    const auto clip = station().create_random_file("/Volumes/CARD/CLIP/A001.MOV", CLIP_BYTES, 21);
    const std::uint64_t original = digest_of(clip);
    // The 40th read is well into the clip; every reply after it can only be
    // held by the client, never written.
    station().script_next_sftp_session(test::built_program("tavrel-scripted-sftp-server"),
                                       "withhold-read:40");
    auto engine = make_engine();
    engine->set_active_config(config());
    engine->start();
    // Called with the events' lock held: reads the lines themselves.
    const auto done = [](const EngineEvents& e) {
        for (const auto& line : e.lines)
            if (line.find("Success: CARD sync completed.") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(events.wait_until(done, 600s))
        << fmt::format("{}", fmt::join(events.messages(), "\n"));
    engine->stop();

    EXPECT_TRUE(
        events.has_line_containing("SFTP error: No data from the capture station for 60 s."))
        << fmt::format("{}", fmt::join(events.messages(), "\n"));
    EXPECT_TRUE(events.has_line_containing("SFTP attempt 2/3 for CARD"));
    // Everything the station sent after the withheld read is what the client
    // had to hold: bounded by its window, not by the clip.
    const auto held = station().scripted_sftp_figure();
    ASSERT_TRUE(held.has_value()) << "the scripted server never withheld a read";
    EXPECT_GT(*held, 0u);
    EXPECT_LT(*held, MEMORY_BOUND);
    RecordProperty("held_after_withheld_read_bytes", std::to_string(*held));

    EXPECT_EQ(fs::file_size(local_file("CARD", "CLIP/A001.MOV")), CLIP_BYTES);
    EXPECT_EQ(digest_of(local_file("CARD", "CLIP/A001.MOV")), original);
    EXPECT_TRUE(station().is_ejected("CARD"));
}

}  // namespace
}  // namespace tavrel
