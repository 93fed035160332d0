// The record of every card: kept per project as JSON lines, newest first,
// bounded, and summed up at the end of a cycle.

#include "core/card_history.hpp"

#include <gtest/gtest.h>

#include "support/sample_cards.hpp"

#include <fstream>

#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Start and end are in seconds, as the durations in the cycle summary below show.
CardRecord card(const std::string& volume, CardResult result, std::int64_t files,
                std::int64_t bytes, std::int64_t start, std::int64_t end) {
    return test::sample_card(volume, result, files, bytes, start, end);
}

TEST(CardHistory, KeptAcrossLoadsNewestFirstAndBounded) {
    test::TempDir dir;
    const fs::path file = card_history_path(dir.path(), "harbor_night_shoot");
    EXPECT_EQ(file.filename(), "card_history_harbor_night_shoot.jsonl");
    // A history not yet written loads as empty, not as an error.
    EXPECT_TRUE(load_card_history(file).empty());

    // Fills the optional fields too, the list of destinations among them, so that comparing the
    // whole record after loading covers each of them.
    CardRecord failed = card("A001", CardResult::Failed, 3, 1024, 100, 160);
    failed.reason = "Card A001 kept on the station: destination /Volumes/Shuttle is full.";
    failed.files_beside = 1;
    failed.destinations = {{"/media/raid/Footage", "verified"}, {"/Volumes/Shuttle", "is full"}};
    // The last argument is the number of records to keep. Three appends just reach it, so nothing
    // is dropped yet.
    append_card_record(file, card("EOS_DIGITAL", CardResult::Copied, 40, 1 << 30, 10, 70), 3);
    append_card_record(file, failed, 3);
    append_card_record(file, card("B002", CardResult::NothingNew, 0, 0, 200, 201), 3);
    auto history = load_card_history(file);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].volume, "B002");
    EXPECT_EQ(history[1], failed) << "every field survives the file";
    EXPECT_EQ(history[2].volume, "EOS_DIGITAL");

    // The fourth record pushes out EOS_DIGITAL, the first one appended, which leaves C003, B002
    // and A001.
    append_card_record(file, card("C003", CardResult::Stopped, 1, 10, 300, 301), 3);
    history = load_card_history(file);
    ASSERT_EQ(history.size(), 3u) << "the oldest record goes";
    EXPECT_EQ(history[0].volume, "C003");
    EXPECT_EQ(history[2].volume, "A001");
}

TEST(CardHistory, ALineSpoiledByHandDoesNotCostTheOthers) {
    test::TempDir dir;
    const fs::path file = dir.path() / "card_history_x.jsonl";
    append_card_record(file, card("EOS_DIGITAL", CardResult::Copied, 1, 1, 1, 2));
    // Adds three bad lines: an object cut off inside a string, an empty line, and valid JSON that
    // is not an object. The temporary stream closes at the end of the statement, so the text is in
    // the file before the next append.
    std::ofstream(file, std::ios::app) << "{\"volume\": \"cut sho\n\n[1,2]\n";
    append_card_record(file, card("A001", CardResult::Copied, 1, 1, 3, 4));
    const auto history = load_card_history(file);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].volume, "A001");
    EXPECT_EQ(history[1].volume, "EOS_DIGITAL");
}

TEST(CardHistory, CycleSummary) {
    const std::int64_t gib = 1073741824;
    // With no cards there is no summary at all, rather than a text full of zeros.
    EXPECT_FALSE(cycle_summary_text({}));
    // The files add up to 400 + 2 = 402 and the sizes to 90.0 + 7.3 = 97.3, in units of 1024^3
    // bytes though printed as GB. From 1000 to 1372 is 372 s, or 6 min 12 s.
    const auto two = cycle_summary_text(
        {card("EOS_DIGITAL", CardResult::Copied, 400, static_cast<std::int64_t>(90.0 * gib), 1000,
              1300),
         card("A001", CardResult::Copied, 2, static_cast<std::int64_t>(7.3 * gib), 1300, 1372)});
    EXPECT_EQ(two, "2 cards, 402 files, 97.3 GB copied and ejected in 6 min 12 s");
    // The failed card is left out of the copied count and named after the semicolon, yet its time
    // counts: 0 to 9 gives 9 s, not the 5 s of the copied card. Counts of one take the singular.
    const auto with_failure =
        cycle_summary_text({card("EOS_DIGITAL", CardResult::Copied, 1, 1024, 0, 5),
                            card("A001", CardResult::Failed, 0, 0, 5, 9)});
    EXPECT_EQ(with_failure, "1 card, 1 file, 1 KB copied and ejected in 9 s; 1 failed");
}

}  // namespace
}  // namespace tavrel
