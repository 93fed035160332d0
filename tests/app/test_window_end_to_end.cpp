// The whole road through the window, against the capture-station double and
// the reporting double: import a profile, Activate & Scan, start the service,
// a card copied and ejected, stop.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <chrono>
#include <functional>
#include <thread>

#include "app/text_utils.hpp"
#include "app_fixture.hpp"
#include "core/config_manager.hpp"
#include "support/reporting_double.hpp"
#include "support/station_double.hpp"
#include "support/test_env.hpp"

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;

// Takes one window from importing a profile to stopping the service, with a real engine talking to
// test servers. SetUp() names a temporary application directory before a window exists, so
// profiles, state and card history stay inside it. The engine works in the background and reports
// to the console, so the test follows it with wait_for_console(), which also keeps the event loop
// running. When the first cycle has ended, the copied files, the station, the window's card list
// and the stored history are checked against each other.
class WindowEndToEndTest : public test::StationTest {
protected:
    void SetUp() override {
        test::StationTest::SetUp();
        // A skip in the base SetUp() returns from that function only, so this one has to stop by
        // itself.
        if (IsSkipped()) return;
        _app_dir = std::make_unique<test::TempDir>("tavrel-e2e-app");
        _footage = std::make_unique<test::TempDir>("tavrel-e2e-footage");
        // The last argument makes setenv() replace a value that is already set.
        setenv("TAVREL_APP_DIR", _app_dir->path().c_str(), 1);
    }

    std::unique_ptr<AppProbe> make_window() {
        AppEnvironment environment;
        // The window and the test share one stub, so answers queued here are used there, and boxes
        // shown there can be read here.
        environment.ui = _ui;
        return std::make_unique<AppProbe>(environment);
    }

    static std::string console_text(const AppProbe& window) {
        return window.console->toPlainText().toStdString();
    }

    // Runs the event loop until the console holds `text`.
    static bool wait_for_console(const AppProbe& window, const std::string& text,
                                 std::chrono::seconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            QApplication::processEvents();
            // Searches the whole console, so text printed before the call counts and returns true
            // at once.
            if (console_text(window).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::unique_ptr<test::TempDir> _app_dir;
    std::unique_ptr<test::TempDir> _footage;
    std::shared_ptr<StubUi> _ui = std::make_shared<StubUi>();
};

TEST_F(WindowEndToEndTest, ImportScanStartCopyEjectAndStop) {
    // Declared before the window and so destroyed after it: the reporting server is there for the
    // window's whole life.
    test::ReportingDouble reporting;
    station().create_file("/Volumes/CARD_A/DCIM/100CANON/IMG_0001.JPG", "first frame", 1700000000);
    station().create_random_file("/Volumes/CARD_A/PRIVATE/M4ROOT/CLIP/C0001.MP4", 3 << 20, 7,
                                 1700000100);
    // A system file that must be neither copied nor counted, which leaves two files on the card.
    station().create_file("/Volumes/CARD_A/.DS_Store", "junk");

    SampleProfile profile;
    profile.profile_name = "Harbor Night Shoot";
    profile.license_id = "HNS-014";
    profile.remote_ip = station().address();
    profile.ssh_username = station().user();
    profile.ssh_password = station().password();
    profile.saas_api_url = reporting.base_url();
    // Gives the pause after the cycle a known length, which the waiting line and the status
    // "Waiting (1m)" both name.
    profile.check_interval_mins = 1;
    _ui->file_answers = {
        QString::fromStdString(write_profile_file(_app_dir->path() / "issued", profile).string())};

    auto window = make_window();
    window->show();
    window->_open_profile_manager();
    ASSERT_FALSE(window->_profile_dialog.isNull());
    QTest::mouseClick(window->_profile_dialog->btn_import, Qt::LeftButton);
    ASSERT_EQ(_ui->shown.size(), 1u);
    ASSERT_EQ(_ui->shown[0].title, "Import Successful");
    // The dialog is modal over the window, so it is closed before the work there goes on.
    window->_profile_dialog->close();
    EXPECT_EQ(window->profile_combo->currentText(), "Harbor Night Shoot");

    // Typing the folder is enough; the activation takes it from the entry.
    window->entry_local_folder->setText(QString::fromStdString(_footage->path().string()));
    QTest::mouseClick(window->btn_activate, Qt::LeftButton);
    ASSERT_TRUE(wait_for_console(*window,
                                 "[System] Connection successful. Detected volumes: "
                                 "[CARD_A]"))
        << console_text(*window);
    EXPECT_EQ(window->lbl_status->text(), "Status: Idle");
    ASSERT_TRUE(window->btn_start->isEnabled());

    QTest::mouseClick(window->btn_start, Qt::LeftButton);
    EXPECT_TRUE(window->_service_running);
    EXPECT_FALSE(window->btn_manage_profiles->isEnabled());
    ASSERT_TRUE(wait_for_console(*window, "[System] Auto-eject completed: CARD_A"))
        << console_text(*window);
    ASSERT_TRUE(wait_for_console(*window, "Success: CARD_A sync completed."))
        << console_text(*window);
    // The pause begins after the cycle, so the files and records checked below are final. As
    // earlier lines also satisfy a wait, the three waits do not prove an order.
    ASSERT_TRUE(wait_for_console(*window, "[service] Waiting 1 minute(s) for the next drive scan."))
        << console_text(*window);
    EXPECT_EQ(window->lbl_status->text(), "Status: Waiting (1m)");
    EXPECT_EQ(window->lbl_connection->text(), "Remote: No active disk");

    const auto card = _footage->path() / "CARD_A";
    EXPECT_EQ(test::read_file(card / "DCIM/100CANON/IMG_0001.JPG"), "first frame");
    // 3 << 20 is 3 * 1,048,576 = 3,145,728 bytes, the size given to the clip above.
    EXPECT_EQ(std::filesystem::file_size(card / "PRIVATE/M4ROOT/CLIP/C0001.MP4"), 3u << 20);
    EXPECT_FALSE(std::filesystem::exists(card / ".DS_Store"));
    EXPECT_TRUE(station().is_ejected("CARD_A"));
    EXPECT_FALSE(reporting.requests("/api/session/complete").empty());

    // The card's record, its notification and the cycle's summary.
    ASSERT_EQ(window->card_list->rowCount(), 1);
    EXPECT_EQ(window->card_list->item(0, 0)->text(), "CARD_A");
    EXPECT_EQ(window->card_list->item(0, 1)->text(), "copied");
    EXPECT_EQ(window->card_list->item(0, 2)->text(), "2");
    // The engine's own record: checked copies, and the report beside them.
    ASSERT_EQ(window->_cards.size(), 1u);
    // The clip's 3,145,728 bytes plus the 11 characters of "first frame" make 3,145,739; the
    // skipped system file adds nothing.
    EXPECT_EQ(window->_cards[0].bytes_copied, (3 << 20) + 11);
    EXPECT_TRUE(window->_cards[0].ejected);
    EXPECT_EQ(window->card_list->item(0, 8)->text(), "verified");
    const std::filesystem::path report(window->_cards[0].report_path);
    EXPECT_EQ(report.parent_path(), _footage->path() / "CARD_A");
    EXPECT_NE(test::read_file(report).find("C0001.MP4"), std::string::npos);
    ASSERT_EQ(_ui->notifications.size(), 1u);
    EXPECT_EQ(_ui->notifications[0].title, "CARD_A copied and ejected");
    // Only the beginning is compared, as the rest of the summary can vary from run to run.
    EXPECT_EQ(window->lbl_cycle_summary->text().toStdString().rfind("1 card, 2 files, ", 0), 0u)
        << window->lbl_cycle_summary->text().toStdString();
    // The project's record holds the card once: the engine wrote it, the
    // window only listed it.
    const std::string project = json_text(load_app_state(), "active_profile_id");
    // The id selects the history file, so an empty one must stop the test before the path is
    // built.
    ASSERT_FALSE(project.empty());
    EXPECT_EQ(load_card_history(card_history_path(get_app_dir(), project)),
              std::vector<CardRecord>{window->_cards[0]});
    // The service's own listing is what the box shows: the card has gone.
    EXPECT_EQ(window->activation_status->toPlainText(), "NO DISK DETECTED");

    QTest::mouseClick(window->btn_stop, Qt::LeftButton);
    // The click returns at once; the window shows the stop under way until
    // the engine says its service has ended.
    EXPECT_EQ(window->lbl_status->text(), "Status: Stopping");
    EXPECT_FALSE(window->btn_stop->isEnabled());
    ASSERT_TRUE(wait_for_console(*window, "[service] Sync service stopped."))
        << console_text(*window);
    EXPECT_FALSE(window->_service_running);
    EXPECT_EQ(window->lbl_status->text(), "Status: Idle");
    EXPECT_EQ(window->lbl_connection->text(), "Remote: Disconnected");
    // Unlike a change of folder or project, a stop keeps the scan result, so the service can be
    // started again without a new scan.
    EXPECT_TRUE(window->btn_start->isEnabled()) << "still activated after a stop";
    EXPECT_NE(console_text(*window).find("[service] Sync service stopped."), std::string::npos);
}

}  // namespace
}  // namespace tavrel::app
