// The main window's construction: title, sizes, fixed texts and colours, the
// console and the triple-click developer switch.

#include <QComboBox>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>

#include "app/theme.hpp"
#include "app_fixture.hpp"
#include "core/app_logger.hpp"

namespace tavrel::app {
namespace {

using platform::Platform;

// A button's caption as the operator reads it ("&&" shows one "&").
QString shown_text(const QPushButton* button) {
    // Qt takes a single "&" in a caption as the mark of a shortcut key, so a literal one is stored
    // doubled: "Activate && Scan" comes back here as "Activate & Scan". A lone "&" is left as it
    // stands.
    return button->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// Fixture for the window tests. It adds presses at a chosen time, so a test states the gap between
// two presses in numbers and does not have to wait for it.
class MediaSyncAppTest : public AppTest {
protected:
    // The time is set before the click because QTest::mouseClick delivers the press before it
    // returns; set afterwards, the press would still count at the earlier time.
    void click_title_at(AppProbe& window, double seconds) {
        _now = seconds;
        QTest::mouseClick(window.app_title_label, Qt::LeftButton);
    }
};

TEST_F(MediaSyncAppTest, TitleCarriesTheVersionOnMacOSOnly) {
    const struct {
        Platform platform;
        const char* title;
    } cases[] = {
        {Platform::MacOS, "Tavrel 1.0.0"},
        {Platform::Windows, "Tavrel"},
        {Platform::Linux, "Tavrel"},
    };
    // A new window for each platform, since the title is checked as construction leaves it.
    for (const auto& c : cases) {
        auto window = make_window(c.platform);
        EXPECT_EQ(window->windowTitle().toStdString(), c.title);
    }
}

TEST_F(MediaSyncAppTest, OpensAt1120By820AndCannotShrinkBelow960By760) {
    auto window = make_window();
    window->show();
    EXPECT_EQ(window->size(), QSize(1120, 820));
    EXPECT_EQ(window->minimumSize(), QSize(960, 760));
    // Both sides are below the minimum, and Qt bounds each on its own: 500 becomes 960 and 400
    // becomes 760.
    window->resize(500, 400);
    EXPECT_EQ(window->size(), QSize(960, 760));
}

// A text box of fixed height shows every one of its lines whole, also in a
// font taller than the usual one; in the usual one it keeps its height.
TEST_F(MediaSyncAppTest, AFittedTextBoxShowsItsLinesWholeInAnyFontSize) {
    // 12 is the usual size, whose height is pinned below; 16 and 22 are the taller fonts in which
    // a height fixed for size 12 could cut off the third line.
    for (const int point_size : {12, 16, 22}) {
        SCOPED_TRACE(point_size);
        QWidget holder;
        auto* box = new QPlainTextEdit(&holder);
        box->setFont(ui_font(point_size));
        // Without wrapping the three text lines stay three lines on screen, which is the count
        // handed to fit_text_box. A wrapped line would need room for a fourth.
        box->setLineWrapMode(QPlainTextEdit::NoWrap);
        box->setPlainText(QStringLiteral("Project ID: P-1\nProject: Night\nInterval: 5 min"));
        fit_text_box(box, 3, PROFILE_INFO_HEIGHT);
        holder.resize(400, 300);
        holder.show();
        // The geometry read below is final only once the window is on screen, so a window that
        // never appears ends the test here.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder));

        QTextCursor last_line(box->document());
        last_line.movePosition(QTextCursor::End);
        // cursorRect counts in viewport coordinates, so its bottom can be compared with the
        // viewport's height directly. The cursor stands on the last line, the first one to be lost
        // when the box is too low.
        EXPECT_LE(box->cursorRect(last_line).bottom(), box->viewport()->height())
            << "the last line is cut off";
        // In larger fonts the box may grow, so the exact height is asked for at the usual size
        // only.
        if (point_size == 12) {
            EXPECT_EQ(box->height(), PROFILE_INFO_HEIGHT);
        }
    }
}

TEST_F(MediaSyncAppTest, StartsWithTheFixedTextsAndStates) {
    auto window = make_window();
    EXPECT_EQ(window->app_title_label->text(), "Tavrel");
    EXPECT_EQ(window->lbl_status->text(), "Status: Idle");
    EXPECT_EQ(window->lbl_connection->text(), "Remote: Disconnected");
    EXPECT_EQ(window->status_dot->text(), "●");
    EXPECT_EQ(window->lbl_file_pct->text(), "Current File: 0%");
    EXPECT_EQ(window->lbl_total_pct->text(), "Total Job: 0%");
    EXPECT_EQ(window->bar_file->value(), 0);
    EXPECT_EQ(window->bar_total->value(), 0);
    EXPECT_EQ(window->activation_status->toPlainText(), "NO DISK DETECTED");
    EXPECT_EQ(window->volume_combo->currentText(), "Run Activate & Scan first");
    EXPECT_EQ(window->entry_local_folder->placeholderText(), "/path/to/local/sync");
    EXPECT_EQ(window->btn_whatsapp_portal->text(), "WhatsApp Bildirimlerini Yönet");
    // Compared through shown_text because this caption holds a literal "&"; the raw text would
    // have it doubled.
    EXPECT_EQ(shown_text(window->btn_activate), "Activate & Scan");
    EXPECT_EQ(window->btn_start->text(), "Start Sync Service");
    EXPECT_EQ(window->btn_stop->text(), "Stop Service");
    EXPECT_EQ(window->btn_eject->text(), "Eject Selected Disk");
    EXPECT_EQ(window->btn_browse->width(), 80);
    EXPECT_EQ(window->profile_info->height(), PROFILE_INFO_HEIGHT);
    EXPECT_EQ(window->activation_status->height(), 100);
    EXPECT_TRUE(window->profile_info->isReadOnly());
    EXPECT_TRUE(window->activation_status->isReadOnly());
    EXPECT_TRUE(window->console->isReadOnly());
    // Nothing has been scanned yet, so there is no disk to copy or eject and no service to stop.
    EXPECT_FALSE(window->btn_start->isEnabled());
    EXPECT_FALSE(window->btn_stop->isEnabled());
    EXPECT_FALSE(window->btn_eject->isEnabled());
    EXPECT_FALSE(window->developer_mode);
}

TEST_F(MediaSyncAppTest, ButtonsCarryTheirNormalAndHoverColours) {
    auto window = make_window();
    const struct {
        QPushButton* button;
        const char* normal;
        const char* hover;
    } cases[] = {
        {window->btn_manage_profiles, "#374151", "#4B5563"},
        {window->btn_whatsapp_portal, "#128C7E", "#0F766E"},
        {window->btn_activate, "#2563EB", "#1D4ED8"},
        {window->btn_start, "#15803D", "#166534"},
        {window->btn_stop, "#B91C1C", "#991B1B"},
        {window->btn_eject, "#92400E", "#B45309"},
    };
    for (const auto& c : cases) {
        const QString sheet = c.button->styleSheet();
        // The whole rule is looked for, not just the colour: a sheet with the normal and hover
        // colours swapped holds both values and would pass a plain search.
        EXPECT_TRUE(
            sheet.contains(QStringLiteral("QPushButton { background-color: %1; }").arg(c.normal)))
            << c.button->text().toStdString();
        EXPECT_TRUE(sheet.contains(
            QStringLiteral("QPushButton:hover { background-color: %1; }").arg(c.hover)))
            << c.button->text().toStdString();
    }
}

TEST_F(MediaSyncAppTest, FontsFollowTheLayout) {
    auto window = make_window();
    EXPECT_EQ(window->app_title_label->font().pointSize(), 24);
    EXPECT_TRUE(window->app_title_label->font().bold());
    EXPECT_EQ(window->lbl_status->font().pointSize(), 15);
    EXPECT_TRUE(window->lbl_status->font().bold());
    EXPECT_EQ(window->lbl_connection->font().pointSize(), 13);
    EXPECT_EQ(window->status_dot->font().pointSize(), 22);
    EXPECT_EQ(window->console->font().pointSize(), 12);
    EXPECT_EQ(window->console_label->font().pointSize(), 14);
    EXPECT_EQ(window->profile_info->font().pointSize(), 12);
    EXPECT_EQ(window->console->font().family(), "Consolas");
    // font().family() gives the family that was asked for, while QFontInfo describes the font
    // really in use. Where Consolas is not installed the line above still holds, and this one
    // demands that the substitute be fixed-pitch too.
    EXPECT_TRUE(QFontInfo(window->console->font()).fixedPitch());
    // QColor::name() writes hex digits in lower case, hence "#9ca3af" here.
    EXPECT_EQ(window->lbl_connection->palette().color(QPalette::WindowText).name(), "#9ca3af");
    EXPECT_EQ(window->status_dot->palette().color(QPalette::WindowText).name(), "#9ca3af");
}

TEST_F(MediaSyncAppTest, FirstConsoleLineNamesTheLogFile) {
    auto window = make_window();
    const auto lines = console_lines(*window);
    // front() on an empty list is undefined, so the test has to stop here if the console has no
    // line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[System] Local log file: " + get_log_file_path().string());
}

TEST_F(MediaSyncAppTest, ConsoleLinesReachTheDiagnosticsLogFirst) {
    auto window = make_window();
    window->_append_console("[System] hello from the test");
    const std::string log = log_text();
    const auto at = log.find("[console] [System] hello from the test");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] [console] [System] Local log file: "), std::string::npos);
    // A smaller offset means an earlier line. The start-up line must precede the one appended
    // here, so the log keeps the console's order.
    EXPECT_LT(log.find("[console] [System] Local log file: "), at);
}

// Each gap is measured from the previous press, not from the first: 0.0, 0.9, 1.8 toggles although
// it spans 1.8 s. A longer gap starts a new count: in 0.0, 0.5, 1.6, 2.5, 3.4 the gap of 1.1 s
// makes 1.6 the first press again and 3.4 the third. Six quick presses toggle twice and end with
// the console off.
TEST_F(MediaSyncAppTest, TitlePressesWithinOneSecondOfEachOtherToggleTheConsole) {
    const struct {
        std::vector<double> presses;
        bool developer_mode;
    } cases[] = {
        {{0.0, 0.9, 1.8}, true},
        {{0.0, 0.5, 1.6}, false},
        {{0.0, 0.5, 1.6, 2.5, 3.4}, true},
        {{0.0, 1.01, 2.02}, false},
        {{0.0, 0.1, 0.2, 0.3, 0.4, 0.5}, false},
    };
    for (const auto& c : cases) {
        auto window = make_window();
        window->show();
        for (double t : c.presses) click_title_at(*window, t);
        EXPECT_EQ(window->developer_mode, c.developer_mode) << c.presses.size() << " presses";
        // isVisible() is true only when the parent window is shown as well, which is why show()
        // comes before the presses.
        EXPECT_EQ(window->console->isVisible(), c.developer_mode);
        EXPECT_EQ(window->console_label->isVisible(), c.developer_mode);
    }
}

TEST_F(MediaSyncAppTest, OtherMouseButtonsDoNotCount) {
    auto window = make_window();
    window->show();
    // The same quick rhythm would toggle the console with the left button, so only the button can
    // make the difference. The helper clicks left, hence the time is set by hand.
    for (double t : {0.0, 0.1, 0.2}) {
        _now = t;
        QTest::mouseClick(window->app_title_label, Qt::RightButton);
    }
    EXPECT_FALSE(window->developer_mode);
}

TEST_F(MediaSyncAppTest, EnablingTheConsoleWritesOneLineAndKeepsEarlierLines) {
    auto window = make_window();
    window->show();
    window->_append_console("[System] written while hidden");
    // Presses at 0.0 to 0.5: the third turns the console on, the sixth turns it off. The count of
    // exactly one below therefore also shows that turning it off does not write the line again.
    for (int i = 0; i < 6; ++i) click_title_at(*window, 0.1 * i);
    EXPECT_FALSE(window->developer_mode);
    const auto lines = console_lines(*window);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[System] Developer console enabled."), 1);
    EXPECT_EQ(lines.front().rfind("[System] Local log file: ", 0), 0u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[System] written while hidden"), lines.end());
}

TEST_F(MediaSyncAppTest, SpareHeightGoesToTheProgressAreaOrToTheShownConsole) {
    auto window = make_window();
    window->show();
    window->resize(1120, 1000);
    // Qt lays widgets out when it handles posted events, so heights read before this call could
    // still be the old ones. The same holds after each toggle below.
    QApplication::processEvents();
    const int progress_hidden_console = window->progress_frame->height();
    EXPECT_GT(progress_hidden_console, 500);

    window->_toggle_developer_mode();
    QApplication::processEvents();
    EXPECT_TRUE(window->console->isVisible());
    // The shown console takes its room from the progress area, which has to give up more than 300
    // pixels.
    EXPECT_LT(window->progress_frame->height(), progress_hidden_console - 300);
    EXPECT_GT(window->console->height(), 400);

    window->_toggle_developer_mode();
    QApplication::processEvents();
    EXPECT_FALSE(window->console->isVisible());
    // Hiding the console must give back the full height, so repeated toggling does not shrink the
    // progress area bit by bit.
    EXPECT_EQ(window->progress_frame->height(), progress_hidden_console);
}

}  // namespace
}  // namespace tavrel::app
