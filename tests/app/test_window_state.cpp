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
    window->enter_phase(ServicePhase::Waiting, 1);
    window->enter_phase(ServicePhase::Connecting);
    window->_handle_volumes_listed({{"EOS_DIGITAL", "A001"}});
    window->enter_phase(ServicePhase::Scanning);
    window->_handle_card_started({"EOS_DIGITAL"});
    window->enter_phase(ServicePhase::Copying);
    EXPECT_TRUE(window->_syncing);
    EXPECT_EQ(window->activation_status->toPlainText(), "EOS_DIGITAL\nA001");
    EXPECT_EQ(window->volume_combo->count(), 2);
    EXPECT_EQ(window->_current_volume, "EOS_DIGITAL");

    window->_handle_file_progress(80);
    window->_handle_total_progress(60);
    CardRecord failed;
    failed.volume = "EOS_DIGITAL";
    failed.result = CardResult::Failed;
    failed.reason = "lost";
    window->_handle_card_finished(failed);
    EXPECT_EQ(window->bar_total->value(), 0) << "a failed card leaves no bars standing";
    window->_handle_total_progress(35);
    // The next card's job starts from empty bars.
    window->enter_phase(ServicePhase::Scanning);
    window->_handle_card_started({"A001"});
    EXPECT_EQ(window->bar_total->value(), 0);
    EXPECT_EQ(window->bar_file->value(), 0);
    EXPECT_EQ(window->lbl_total_pct->text(), "Total Job: 0%");
    EXPECT_EQ(window->_current_volume, "A001");
}

TEST_F(WindowStateTest, CopyShowsVolumeFileCountsSpeedAndTimeLeftUnderTheBars) {
    window->_service_running = true;
    EXPECT_TRUE(window->lbl_job_detail->isHidden()) << "hidden when idle";
    window->enter_phase(ServicePhase::Scanning);
    window->_handle_card_started({"EOS_DIGITAL"});
    EXPECT_TRUE(window->lbl_job_detail->isHidden()) << "hidden while the card is scanned";
    window->enter_phase(ServicePhase::Copying);

    const std::int64_t gib = 1073741824;
    const JobProgress progress{
        "EOS_DIGITAL", "PRIVATE/M4ROOT/CLIP/C0001.MP4", 1, 40, 2 * gib + 440 * 1048576, 12 * gib};
    window->_handle_card_progress({progress, 88.0 * 1048576});

    // 88 MB/s as the engine measured it, and 9.57 GB left at that pace.
    const std::string expected = job_progress_line(progress, 88.0 * 1048576);
    EXPECT_EQ(window->lbl_job_detail->text().toStdString(), expected);
    EXPECT_NE(expected.find("EOS_DIGITAL · C0001.MP4 · 1 of 40 files · 2.4 GB of 12.0 GB · "
                            "88.0 MB/s · 1 min 51 s left"),
              std::string::npos)
        << expected;
    EXPECT_FALSE(window->lbl_job_detail->isHidden());

    // A late figure of another card changes nothing.
    window->_handle_card_progress({JobProgress{"A001", "X.MOV", 0, 1, 0, 1}, std::nullopt});
    EXPECT_EQ(window->lbl_job_detail->text().toStdString(), expected);

    CardRecord copied;
    copied.volume = "EOS_DIGITAL";
    window->_handle_card_finished(copied);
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
    window->enter_phase(ServicePhase::Waiting, 5);
    EXPECT_EQ(window->lbl_status->text(), "Status: Waiting (5m)");
    EXPECT_EQ(window->lbl_job_detail->text(), "Next drive scan in 5:00");
    _now = 1023.0;
    window->_refresh_job_detail();
    EXPECT_EQ(window->lbl_job_detail->text(), "Next drive scan in 4:37");
    window->enter_phase(ServicePhase::Connecting);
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
    CardRecord copied;
    copied.volume = "EOS_DIGITAL";
    window->_handle_card_finished(copied);
    _ui->shown.clear();
    QTest::mouseClick(window->btn_eject, Qt::LeftButton);
    EXPECT_TRUE(_ui->shown.empty());
    EXPECT_TRUE(window->_ejecting);
}

TEST_F(WindowStateTest, ClosingDuringACopyAsksFirst) {
    window->_service_running = true;
    window->_handle_card_started({"EOS_DIGITAL"});
    window->enter_phase(ServicePhase::Copying);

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
    window->enter_phase(ServicePhase::Copying);
    window->_handle_card_started({"EOS_DIGITAL"});
    window->_on_termination_request();
    EXPECT_TRUE(_ui->shown.empty());
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->_service_running);
    EXPECT_NE(log_text().find("[service] Sync service stopped."), std::string::npos);
}

// A window shorter than the sidebar's rows need (as at its smallest size with
// a taller system font, Wine's fallback one for instance): the sidebar
// scrolls, and no field or button is squeezed until its text is clipped away.
TEST_F(WindowStateTest, ShortWindowScrollsTheSidebarInsteadOfSqueezingItsFields) {
    window->setMinimumSize(0, 0);
    window->resize(1120, 480);
    QApplication::processEvents();
    ASSERT_LT(window->height(), window->sidebar->minimumSizeHint().height());
    const auto fields = window->sidebar->findChildren<QLineEdit*>();
    const auto buttons = window->sidebar->findChildren<QPushButton*>();
    ASSERT_FALSE(fields.empty());
    std::vector<QWidget*> widgets(fields.begin(), fields.end());
    widgets.insert(widgets.end(), buttons.begin(), buttons.end());
    for (QWidget* widget : widgets) {
        EXPECT_GE(widget->height(), widget->minimumSizeHint().height())
            << widget->metaObject()->className() << " "
            << widget->property("text").toString().toStdString();
    }
}

}  // namespace
}  // namespace tavrel::app
