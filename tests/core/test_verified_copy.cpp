// Verified copies end to end: a card copied from the capture-station double
// by either engine gets an ASC MHL manifest whose hashes equal xxhsum's, a
// record and an offload report that show them; a second copy adds
// generation 2; a read-back that differs from the bytes that arrived keeps
// the file from its name and the card from its eject.

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/checksum/xxh128.hpp"
#include "core/html_text.hpp"
#include "core/mhl/history.hpp"
#include "core/platform/read_back.hpp"
#include "core/sync_engine/local_writer.hpp"
#include "support/engine_fixture.hpp"
#include "support/run_program.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EngineTest;

const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);

constexpr std::int64_t T0 = 1700000000;
constexpr const char* VOLUME = "CARD";

const std::vector<std::pair<std::string, std::uint64_t>> MEDIA = {
    {"DCIM/100CANON/IMG_0001.JPG", 70000},
    {"PRIVATE/M4ROOT/CLIP/C0001.MP4", 3u << 20},
    {"Clips/Ü take 1.MOV", 5000},
    {"EMPTY.TXT", 0},
};

// Hands over the disk's bytes, with one bit flipped in every file whose
// name holds `victim` (staged files carry more around the card's name).
class FlippingReader : public platform::FileReader {
public:
    explicit FlippingReader(std::string victim) : _victim(std::move(victim)) {}
    bool read(const fs::path& path, platform::FileRange range, const platform::ChunkSink& sink,
              std::stop_token stop) const override {
        bool flipped = false;
        return platform::uncached_file_reader().read(
            path, range,
            [&](std::span<const char> piece) {
                if (flipped || piece.empty() ||
                    path.filename().string().find(_victim) == std::string::npos) {
                    sink(piece);
                    return;
                }
                std::string copy(piece.data(), piece.size());
                copy[0] = static_cast<char>(copy[0] ^ 0x01);
                flipped = true;
                if (range.length != 0) read_a_stretch = true;
                sink(std::span<const char>(copy.data(), copy.size()));
            },
            stop);
    }

    // A stretch of the victim was read while it was still being written.
    mutable std::atomic<bool> read_a_stretch{false};

private:
    std::string _victim;
};

class VerifiedCopy : public EngineTest, public ::testing::WithParamInterface<TransferEngine> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        options.transfer_engine = GetParam();
        options.retry_delay = 10ms;
        station().create_volume(VOLUME);
        for (std::size_t i = 0; i < MEDIA.size(); ++i) {
            station().create_random_file(fmt::format("/Volumes/{}/{}", VOLUME, MEDIA[i].first),
                                         MEDIA[i].second, i + 1, T0 + static_cast<std::int64_t>(i));
        }
    }

    // One cycle of the service over the card.
    void copy_card() {
        auto engine = make_engine();
        run_cycle(*engine);
    }

    void remount() {
        fs::rename(station().root() / "Ejected" / VOLUME, station().root() / "Volumes" / VOLUME);
    }

    fs::path card_folder() const { return local_root() / VOLUME; }

    std::int64_t card_bytes() const {
        std::int64_t total = 0;
        for (const auto& [relative, size] : MEDIA) total += static_cast<std::int64_t>(size);
        return total;
    }
};

TEST_P(VerifiedCopy, CardGetsAManifestWithXxhsumsHashesAndASecondCopyAddsGenerationTwo) {
    // A staged file that a crash left without a record of what reached the
    // disk is never taken up: SFTP starts that file again, and what rsync
    // leaves of it goes once the card is whole. A hidden file of the
    // operator's stays.
    const fs::path stale = card_folder() / "DCIM/100CANON/.IMG_0001.JPG.tavrel-part";
    const fs::path kept = card_folder() / "DCIM/.notes.txt";
    fs::create_directories(stale.parent_path());
    test::write_file(stale, "half a frame");
    test::write_file(kept, "operator's");
    copy_card();
    ASSERT_TRUE(station().is_ejected(VOLUME));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(events.wait_for_line(
        GetParam() == TransferEngine::Sftp
            ? "Starting DCIM/100CANON/IMG_0001.JPG again from the beginning: nothing of the "
              "interrupted copy is known to have reached the disk."
            : "Removed 1 unfinished file(s) that an interrupted copy left in CARD.",
        1s));
    mhl::History history = mhl::History::load(card_folder());
    ASSERT_EQ(history.latest_number(), 1);
    std::vector<std::string> listed;
    for (const auto& [path, hash] : history.known_files()) listed.push_back(path);
    ASSERT_EQ(history.known_files().size(), MEDIA.size())
        << fmt::format("{}", fmt::join(listed, ", "));
    for (const auto& [relative, size] : MEDIA) {
        const mhl::FileHash* hash = history.find(relative);
        ASSERT_NE(hash, nullptr) << relative;
        const auto xxhsum =
            test::run_program("xxhsum", {"-H2", (card_folder() / relative).string()});
        ASSERT_EQ(xxhsum.exit_code, 0) << xxhsum.err;
        EXPECT_EQ(hash->xxh128, xxhsum.out.substr(0, 32)) << relative;
        EXPECT_EQ(hash->size, size);
        EXPECT_EQ(hash->action, mhl::HashAction::Original);
    }
    const std::vector<std::string> messages = events.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m ==
               fmt::format("Checksums for CARD: {} of {} file(s) verified; ASC MHL manifest {}",
                           GetParam() == TransferEngine::Sftp ? MEDIA.size() : 0, MEDIA.size(),
                           history.newest_generation().string());
    })) << fmt::format("{}", fmt::join(messages, "\n"));

    // The card's record and its report: every file with its manifest hash.
    const auto first = events.finished_cards();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].result, CardResult::Copied);
    EXPECT_EQ(first[0].files_copied, static_cast<std::int64_t>(MEDIA.size()));
    EXPECT_EQ(first[0].files_skipped, 0);
    EXPECT_EQ(first[0].bytes_copied, card_bytes());
    EXPECT_TRUE(first[0].ejected);
    // Only a read-back shows a new file's bytes on disk equal what arrived.
    EXPECT_EQ(first[0].verified, GetParam() == TransferEngine::Sftp);
    ASSERT_FALSE(first[0].report_path.empty());
    EXPECT_EQ(fs::path(first[0].report_path).parent_path(), card_folder());
    const std::string report = test::read_file(first[0].report_path);
    for (const auto& [relative, size] : MEDIA) {
        EXPECT_NE(report.find(html_escape(relative)), std::string::npos) << relative;
        EXPECT_NE(report.find(history.find(relative)->xxh128), std::string::npos) << relative;
    }

    // The card comes back: every file is in place, hashed again and verified.
    remount();
    copy_card();
    ASSERT_TRUE(station().is_ejected(VOLUME));
    history = mhl::History::load(card_folder());
    EXPECT_EQ(history.latest_number(), 2);
    EXPECT_TRUE(history.newest_generation().filename().string().starts_with("0002_CARD_"));
    for (const auto& [relative, size] : MEDIA)
        EXPECT_EQ(history.find(relative)->action, mhl::HashAction::Verified) << relative;
    const auto cards = events.finished_cards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[1].result, CardResult::NothingNew);
    EXPECT_EQ(cards[1].files_skipped, static_cast<std::int64_t>(MEDIA.size()));
    EXPECT_TRUE(cards[1].verified);
    EXPECT_NE(cards[1].report_path, first[0].report_path);

    const auto verify =
        test::run_program(test::built_program("tavrel-cli"), {"verify", card_folder().string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

// rsync's files are hashed from the disk after its run, so only the SFTP
// transfer has a stream's hash to compare the read-back with.
class ReadBackCheck : public VerifiedCopy {};

TEST_P(ReadBackCheck, ReadBackMismatchKeepsTheFileFromItsNameAndTheCardMounted) {
    const FlippingReader reader("C0001.MP4");
    options.file_reader = &reader;
    copy_card();
    EXPECT_FALSE(station().is_ejected(VOLUME));
    EXPECT_FALSE(fs::exists(card_folder() / "PRIVATE/M4ROOT/CLIP/C0001.MP4"));
    EXPECT_TRUE(fs::exists(card_folder() / "DCIM/100CANON/IMG_0001.JPG"));
    EXPECT_FALSE(fs::exists(card_folder() / "ascmhl"));
    const std::vector<std::string> messages = events.messages();
    const std::string prefix =
        fmt::format("Checksum mismatch for {}: xxh128 ",
                    (card_folder() / "PRIVATE/M4ROOT/CLIP/C0001.MP4").string());
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.find(prefix) != std::string::npos && m.ends_with(" read back from disk.");
    })) << fmt::format("{}", fmt::join(messages, "\n"));
    const auto cards = events.finished_cards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].result, CardResult::Failed);
    EXPECT_NE(cards[0].reason.find("Checksum mismatch for "), std::string::npos) << cards[0].reason;
    EXPECT_FALSE(cards[0].ejected);
    EXPECT_FALSE(cards[0].verified);
    EXPECT_LT(cards[0].files_copied, static_cast<std::int64_t>(MEDIA.size()));
    ASSERT_FALSE(cards[0].report_path.empty());
    EXPECT_NE(test::read_file(cards[0].report_path).find("not copied"), std::string::npos);
}

TEST_P(ReadBackCheck, ALargeFileIsCheckedWhileItArrives) {
    const std::string clip = "PRIVATE/M4ROOT/CLIP/C0002.MP4";
    station().create_random_file(fmt::format("/Volumes/{}/{}", VOLUME, clip),
                                 READ_BEHIND_FROM + 2 * READ_BEHIND_STEP + 12345, 99, T0);
    const FlippingReader reader("C0002.MP4");
    options.file_reader = &reader;
    copy_card();
    EXPECT_TRUE(reader.read_a_stretch);
    EXPECT_FALSE(station().is_ejected(VOLUME));
    EXPECT_FALSE(fs::exists(card_folder() / clip));
    const auto cards = events.finished_cards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].result, CardResult::Failed);
    EXPECT_NE(cards[0].reason.find("Checksum mismatch for " + (card_folder() / clip).string()),
              std::string::npos)
        << cards[0].reason;

    // Read back faithfully, the file is copied and the card ejected.
    options.file_reader = nullptr;
    copy_card();
    EXPECT_TRUE(station().is_ejected(VOLUME));
    EXPECT_EQ(test::read_file(card_folder() / clip),
              test::read_file(station().root() / "Ejected" / VOLUME / clip));
    ASSERT_EQ(events.finished_cards().size(), 2u);
    EXPECT_EQ(events.finished_cards().back().result, CardResult::Copied);
    EXPECT_EQ(events.finished_cards().back().files_copied, 1);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, VerifiedCopy,
                         ::testing::Values(TransferEngine::Sftp, TransferEngine::Rsync),
                         [](const auto& info) {
                             return info.param == TransferEngine::Sftp ? "Sftp" : "Rsync";
                         });
INSTANTIATE_TEST_SUITE_P(SftpEngine, ReadBackCheck, ::testing::Values(TransferEngine::Sftp),
                         [](const auto&) { return "Sftp"; });

}  // namespace
}  // namespace tavrel
