// A window whose picture never contradicts itself and that loses no input:
// the title's triple click at a normal pace, the volumes kept while a card
// is copied, the bars of a new job, the countdown of the wait, and the
// questions before an eject of an uncopied card or a close during a copy.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app_fixture.hpp"
#include "core/config_manager.hpp"
#include "core/sync_engine.hpp"

namespace tavrel::app {
namespace {

class WindowStateTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        install_profile(SampleProfile{});
        window = make_window();
        window->show();
    }

    // What the toolkit delivers for one press on the title: a press, or a
    // double click when it follows the previous one closely.
    void press_title(double at, QEvent::Type type) {
        _now = at;
        const QPointF where(5, 5);
        QMouseEvent press(type, where, window->app_title_label->mapToGlobal(where), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window->app_title_label, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, where,
                            window->app_title_label->mapToGlobal(where), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(window->app_title_label, &release);
    }

    std::unique_ptr<AppProbe> window;
};

TEST_F(WindowStateTest, TitleTripleClickAtANormalPaceTogglesTheConsole) {
    // Clicks at 0.0, 0.3 and 0.6 s: the second arrives as a double click.
    press_title(0.0, QEvent::MouseButtonPress);
    press_title(0.3, QEvent::MouseButtonDblClick);
    press_title(0.6, QEvent::MouseButtonPress);
    EXPECT_TRUE(window->developer_mode);
    EXPECT_FALSE(window->console->isHidden());
}

TEST_F(WindowStateTest, VolumesStayListedWhileTheServiceCopiesThem) {
    window->_service_running = true;
    window->_handle_interval_wait_started(1);
    window->_handle_interval_wait_cleared();
    window->_handle_log("[10:00:00] Detected 2 volume(s) under /Volumes: EOS_DIGITAL, A001");
    window->_handle_log("[10:00:01] Scanning remote file tree for EOS_DIGITAL...");
    window->_handle_log("[10:00:02] Transferring DCIM/100CANON/IMG_0001.JPG");
    EXPECT_TRUE(window->_syncing);
    EXPECT_EQ(window->activation_status->toPlainText(), "EOS_DIGITAL\nA001");
    EXPECT_EQ(window->volume_combo->count(), 2);
    EXPECT_EQ(window->_current_volume, "EOS_DIGITAL");

    window->_handle_file_progress(80);
    window->_handle_total_progress(60);
    window->_handle_log("[10:00:03] Error: Sync failed for EOS_DIGITAL. Reason: lost");
    window->_handle_total_progress(35);
    // The next card's job starts from empty bars.
    window->_handle_log("[10:00:04] Scanning remote file tree for A001...");
    EXPECT_EQ(window->bar_total->value(), 0);
    EXPECT_EQ(window->bar_file->value(), 0);
    EXPECT_EQ(window->lbl_total_pct->text(), "Total Job: 0%");
    EXPECT_EQ(window->_current_volume, "A001");
}

TEST_F(WindowStateTest, CopyShowsVolumeFileCountsSpeedAndTimeLeftUnderTheBars) {
    window->_service_running = true;
    EXPECT_TRUE(window->lbl_job_detail->isHidden()) << "hidden when idle";
    window->_handle_log("[10:00:01] Scanning remote file tree for EOS_DIGITAL...");
    window->_handle_log("[10:00:02] Alert: EOS_DIGITAL detected (40 files). Sync starting...");
    window->_handle_log("[10:00:03] Transferring DCIM/100CANON/IMG_0001.JPG...");
    window->_handle_log("[10:00:04] Transferring PRIVATE/M4ROOT/CLIP/C0001.MP4...");

    const std::int64_t gib = 1073741824;
    JobProgress progress{"EOS_DIGITAL", "PRIVATE/M4ROOT/CLIP/C0001.MP4", 1, 40, 2 * gib, 12 * gib};
    _now = 200.0;
    window->_handle_job_progress(progress);
    progress.bytes_done = 2 * gib + 440 * 1048576;
    _now = 205.0;
    window->_handle_job_progress(progress);

    // 440 MB in 5 s: 88 MB/s, and 9.57 GB left at that pace.
    const std::string expected = job_progress_line(progress, 88.0 * 1048576);
    EXPECT_EQ(window->lbl_job_detail->text().toStdString(), expected);
    EXPECT_NE(expected.find("EOS_DIGITAL · C0001.MP4 · 1 of 40 files · 2.4 GB of 12.0 GB · "
                            "88.0 MB/s · 1 min 51 s left"),
              std::string::npos)
        << expected;
    EXPECT_FALSE(window->lbl_job_detail->isHidden());

    window->_handle_log("[10:09:00] Success: EOS_DIGITAL sync completed. Total size: 12.00 GB.");
    EXPECT_TRUE(window->lbl_job_detail->isHidden());
}

TEST_F(WindowStateTest, RemoteIsConnectedAfterASuccessfulScan) {
    window->_activating = true;
    window->_handle_activation_complete(ActivationResult{true, {"/Volumes/A001"}, ""});
    EXPECT_EQ(window->lbl_status->text(), "Status: Idle");
    EXPECT_EQ(window->lbl_connection->text(), "Remote: Connected");

    window->_activating = true;
    window->_handle_activation_complete(ActivationResult{false, {}, "refused"});
    EXPECT_EQ(window->lbl_connection->text(), "Remote: Disconnected");
}

TEST_F(WindowStateTest, WaitingCountsDownToTheNextScan) {
    window->_service_running = true;
    _now = 1000.0;
    window->_handle_interval_wait_started(5);
    EXPECT_EQ(window->lbl_status->text(), "Status: Waiting (5m)");
    EXPECT_EQ(window->lbl_job_detail->text(), "Next drive scan in 5:00");
    _now = 1023.0;
    window->_refresh_job_detail();
    EXPECT_EQ(window->lbl_job_detail->text(), "Next drive scan in 4:37");
    window->_handle_interval_wait_cleared();
    EXPECT_TRUE(window->lbl_job_detail->isHidden());
}

TEST_F(WindowStateTest, EjectOfACardNotCopiedAsksFirst) {
    window->_activating = true;
    window->_handle_activation_complete(
        ActivationResult{true, {"/Volumes/EOS_DIGITAL", "/Volumes/A001"}, ""});
    save_local_target_folder(_root.string());
    ASSERT_TRUE(window->btn_eject->isEnabled());

    _ui->yes_no_answers = {false};
    QTest::mouseClick(window->btn_eject, Qt::LeftButton);
    ASSERT_EQ(_ui->shown.size(), 1u);
    EXPECT_EQ(_ui->shown[0].kind, "question");
    EXPECT_EQ(_ui->shown[0].text, "EOS_DIGITAL has not been copied. Eject anyway?");
    EXPECT_FALSE(window->_ejecting) << "no eject after a no";
    EXPECT_EQ(window->_engine, nullptr);

    // A card copied in this run goes without a question.
    window->_handle_log("[10:00:00] Success: EOS_DIGITAL sync completed. Total size: 1.00 GB.");
    _ui->shown.clear();
    QTest::mouseClick(window->btn_eject, Qt::LeftButton);
    EXPECT_TRUE(_ui->shown.empty());
    EXPECT_TRUE(window->_ejecting);
}

TEST_F(WindowStateTest, ClosingDuringACopyAsksFirst) {
    window->_service_running = true;
    window->_handle_log("[10:00:01] Scanning remote file tree for EOS_DIGITAL...");
    window->_handle_log("[10:00:02] Transferring DCIM/100CANON/IMG_0001.JPG");

    _ui->yes_no_answers = {false};
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->_service_running);
    ASSERT_EQ(_ui->shown.size(), 1u);
    EXPECT_EQ(_ui->shown[0].kind, "question");
    EXPECT_EQ(_ui->shown[0].text.rfind("EOS_DIGITAL is being copied.", 0), 0u);

    _ui->yes_no_answers = {true};
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->_service_running);
}

TEST_F(WindowStateTest, TerminationClosesWithoutAQuestion) {
    window->_service_running = true;
    window->_handle_log("[10:00:02] Transferring DCIM/100CANON/IMG_0001.JPG");
    window->_on_termination_request();
    EXPECT_TRUE(_ui->shown.empty());
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->_service_running);
    EXPECT_NE(log_text().find("[service] Sync service stopped."), std::string::npos);
}

}  // namespace
}  // namespace tavrel::app
