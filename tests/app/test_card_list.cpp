// The record of every card on the dashboard: listed newest first with its
// figures, read from the project's record that the engine keeps, summed up
// at the end of a cycle, announced by a desktop notification, and opening
// the card's folder.

#include <fmt/format.h>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTableWidget>
#include <QTextLayout>
#include <QUrl>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"
#include "core/config_manager.hpp"
#include "core/platform/staged_file.hpp"
#include "support/sample_cards.hpp"

namespace tavrel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t GiB = 1073741824;

CardRecord card(const std::string& volume, CardResult result, std::int64_t files,
                std::int64_t bytes, std::int64_t start, std::int64_t end) {
    return test::sample_card(volume, result, files, bytes, start, end);
}

// How a cell's text sits in its row: the height it takes wrapped as the
// list wraps it (at word boundaries, and anywhere in a name too long for a
// line) within the cell's text width, beside the room the row gives it.
struct TextFit {
    int text_width = 0;  // the cell's width less the text's margins
    int one_line_width = 0;
    int wrapped_height = 0;
    int row_height = 0;
};

TextFit text_fit(QTableWidget& list, int row, int column) {
    list.ensurePolished();
    const int margin = list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1;
    TextFit fit;
    fit.text_width = list.columnWidth(column) - 2 * margin;
    fit.row_height = list.rowHeight(row);
    QTextLayout layout(list.item(row, column)->text(), list.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(fit.text_width);
        height += line.height();
    }
    layout.endLayout();
    fit.wrapped_height = static_cast<int>(std::ceil(height));
    fit.one_line_width =
        QFontMetrics(list.font()).horizontalAdvance(list.item(row, column)->text());
    return fit;
}

class CardListTest : public AppTest {
protected:
    std::string cell(const AppProbe& window, int row, int column) const {
        return window.card_list->item(row, column)->text().toStdString();
    }

    // A001's folder as a stopped copy leaves it: two clips begun, not done.
    fs::path card_folder_with_two_unfinished_copies() const {
        const fs::path folder = _home / "footage" / "A001";
        fs::create_directories(folder / "CLIP");
        for (const char* clip : {"CLIP/A001C001.MOV", "CLIP/A001C002.MOV"})
            std::ofstream(platform::StagedFile::temp_path_for(folder / clip)) << "prefix";
        return folder;
    }
};

TEST_F(CardListTest, CardsAreListedNewestFirstWithTheirFiguresAndSummedUp) {
    install_profile(SampleProfile{});
    {
        auto window = make_window();
        window->_service_running = true;
        window->_handle_card_finished(card("EOS_DIGITAL", CardResult::Copied, 400,
                                           static_cast<std::int64_t>(90 * GiB), 1000, 1300));
        auto nothing = card("A001", CardResult::NothingNew, 0, 0, 1300, 1302);
        nothing.files_skipped = 12;
        window->_handle_card_finished(nothing);
        auto failed = card("B002", CardResult::Failed, 1, 5 << 20, 1302, 1372);
        failed.reason = "Connection lost";
        failed.files_beside = 1;
        window->_handle_card_finished(failed);

        ASSERT_EQ(window->card_list->rowCount(), 3);
        EXPECT_EQ(cell(*window, 0, 0), "B002");
        EXPECT_EQ(cell(*window, 0, 1), "failed: Connection lost");
        EXPECT_EQ(cell(*window, 0, 4), "⚠ 1") << "a file stored beside is flagged";
        EXPECT_EQ(cell(*window, 1, 1), "nothing new");
        EXPECT_EQ(cell(*window, 1, 3), "12");
        EXPECT_EQ(cell(*window, 2, 0), "EOS_DIGITAL");
        EXPECT_EQ(cell(*window, 2, 2), "400");
        EXPECT_EQ(cell(*window, 2, 5), "90.0 GB");
        EXPECT_EQ(cell(*window, 2, 6), "5 min 0 s");
        EXPECT_EQ(cell(*window, 2, 7), "307.2 MB/s");
        EXPECT_EQ(cell(*window, 2, 8), "not verified");

        // One notification for the card copied and ejected, one for the
        // failure, none for the card with nothing new.
        ASSERT_EQ(_ui->notifications.size(), 2u);
        EXPECT_EQ(_ui->notifications[0].title, "EOS_DIGITAL copied and ejected");
        EXPECT_FALSE(_ui->notifications[0].problem);
        EXPECT_EQ(_ui->notifications[1].title, "B002 was not copied");
        EXPECT_TRUE(_ui->notifications[1].problem);

        window->enter_phase(ServicePhase::Waiting, 5);
        EXPECT_EQ(window->lbl_cycle_summary->text(),
                  "2 cards, 401 files, 90.0 GB copied and ejected in 6 min 12 s; 1 failed");
        EXPECT_NE(console_text(*window).find(
                      "[service] 2 cards, 401 files, 90.0 GB copied and ejected in 6 min 12 s; 1 "
                      "failed."),
                  std::string::npos);
        EXPECT_NE(log_text().find("2 cards, 401 files"), std::string::npos);
    }
}

TEST_F(CardListTest, TheListIsTheProjectsRecordWhichOnlyTheEngineWrites) {
    const std::string project = install_profile(SampleProfile{});
    const auto record = card_history_path(get_app_dir(), project);
    // Cards the engine recorded, whoever ran it.
    append_card_record(record, card("EOS_DIGITAL", CardResult::Copied, 400, GiB, 1000, 1300));
    append_card_record(record, card("A001", CardResult::Failed, 0, 0, 1300, 1302));

    auto window = make_window();
    ASSERT_EQ(window->card_list->rowCount(), 2);
    EXPECT_EQ(cell(*window, 0, 0), "A001");
    EXPECT_EQ(cell(*window, 1, 0), "EOS_DIGITAL");

    // A card the engine has ended is already in the record: the window lists
    // it and writes nothing, so no card is recorded twice.
    const auto newest = card("B002", CardResult::Copied, 3, GiB, 1302, 1400);
    append_card_record(record, newest);
    window->_service_running = true;
    window->_handle_card_finished(newest);
    ASSERT_EQ(window->card_list->rowCount(), 3);
    EXPECT_EQ(cell(*window, 0, 0), "B002");
    EXPECT_EQ(load_card_history(record).size(), 3u);
    EXPECT_EQ(make_window()->card_list->rowCount(), 3);
}

TEST_F(CardListTest, AnIdleCycleHasNoSummaryAndNoNotification) {
    install_profile(SampleProfile{});
    auto window = make_window();
    window->_service_running = true;
    window->enter_phase(ServicePhase::Waiting, 5);
    EXPECT_TRUE(window->lbl_cycle_summary->isHidden());
    EXPECT_TRUE(_ui->notifications.empty());
}

TEST_F(CardListTest, TheRowOpensTheCardsFolder) {
    install_profile(SampleProfile{});
    auto window = make_window();
    window->_handle_card_finished(card("EOS_DIGITAL", CardResult::Copied, 1, 1, 1, 2));
    window->_open_card_folder(0);
    ASSERT_EQ(_ui->opened_urls.size(), 1u);
    EXPECT_EQ(_ui->opened_urls[0], "file:///footage/EOS_DIGITAL");
}

// Interrupted copies wait in the card's folder for the card to come back:
// the newest row of a card that did not finish says so; a finished card and
// an older row of the same card do not.
TEST_F(CardListTest, ACardThatDidNotFinishShowsItsUnfinishedCopies) {
    install_profile(SampleProfile{});
    const fs::path folder = card_folder_with_two_unfinished_copies();
    std::ofstream(folder / "CLIP/A001C000.MOV") << "finished";

    auto window = make_window();
    auto earlier = card("A001", CardResult::Stopped, 0, 0, 1000, 1001);
    auto failed = card("A001", CardResult::Failed, 1, 8, 1001, 1002);
    failed.reason = "Connection lost";
    auto copied = card("B002", CardResult::Copied, 1, 8, 1002, 1003);
    for (auto* c : {&earlier, &failed, &copied}) c->local_folder = folder.string();
    copied.local_folder = (_home / "footage" / "B002").string();
    fs::create_directories(copied.local_folder);
    std::ofstream(platform::StagedFile::temp_path_for(fs::path(copied.local_folder) / "X.MOV"));
    for (const auto& c : {earlier, failed, copied}) window->_handle_card_finished(c);

    ASSERT_EQ(window->card_list->rowCount(), 3);
    EXPECT_EQ(cell(*window, 0, 1), "copied");
    EXPECT_EQ(cell(*window, 1, 1), "failed: Connection lost; 2 unfinished file(s) kept to resume");
    EXPECT_NE(window->card_list->item(1, 1)->toolTip().toStdString().find(folder.string()),
              std::string::npos);
    EXPECT_EQ(cell(*window, 2, 1), "stopped");
}

// Why a card stayed on the station is read in the list itself, not only in
// a tooltip: a long result wraps, a path in it too, and its row grows to
// hold every line, also when the window is made narrower.
TEST_F(CardListTest, ALongResultIsReadInFullInItsRowAtAnyWidth) {
    install_profile(SampleProfile{});
    const fs::path folder = card_folder_with_two_unfinished_copies();

    auto window = make_window();
    const int narrow = window->width();
    window->resize(narrow + 400, window->height());
    window->show();
    QApplication::processEvents();
    auto kept = card("A001", CardResult::Failed, 1, 8, 1000, 1001);
    kept.reason =
        "Card A001 kept on the station: destination /Volumes/SHUTTLE_02/Harbor_Night_Shoot_Day_12 "
        "is not mounted.";
    kept.local_folder = folder.string();
    auto silent = card("B002", CardResult::Failed, 12, 8, 1001, 1096);
    silent.reason = "No data from the capture station for 60 s.";
    window->_handle_card_finished(kept);
    window->_handle_card_finished(silent);
    ASSERT_EQ(cell(*window, 0, 1), "failed: No data from the capture station for 60 s.");
    ASSERT_EQ(cell(*window, 1, 1),
              "failed: " + kept.reason + "; 2 unfinished file(s) kept to resume");

    QTableWidget& list = *window->card_list;
    int wide_column = 0;
    for (const int width : {narrow + 400, narrow}) {
        window->resize(width, window->height());
        QApplication::processEvents();
        for (int row = 0; row < list.rowCount(); ++row) {
            SCOPED_TRACE(fmt::format("window {} px wide, row {}", width, row));
            const TextFit fit = text_fit(list, row, 1);
            EXPECT_LE(fit.wrapped_height, fit.row_height)
                << "the row cuts the result: " << fit.wrapped_height << " px of text in "
                << fit.row_height << " px";
            // In the window's first width each result needs several lines.
            if (width == narrow) {
                EXPECT_GT(fit.one_line_width, fit.text_width);
            }
        }
        if (wide_column == 0) {
            wide_column = list.columnWidth(1);
        } else {
            EXPECT_LT(list.columnWidth(1), wide_column);
        }
    }
}

}  // namespace
}  // namespace tavrel::app
