// The dashboard's picture of the engine, driven through the event handlers
// as the engine's hooks would drive it: volume names, the status rule, the
// button rules, progress labels, log keywords, outcomes and the interval wait.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <thread>

#include "app_fixture.hpp"
#include "core/sync_engine.hpp"

namespace tavrel::app {
namespace {

class DashboardStateTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        window = make_window();
    }

    // The rules look at the profile map only to know that a project exists.
    void pretend_profile_installed() { window->_profile_map = {{"Demo Project", "demo-project"}}; }

    std::string last_console_line() { return console_lines(*window).back(); }

    std::unique_ptr<AppProbe> window;
};

TEST_F(DashboardStateTest, VolumePathsAndNamesGiveTheBareVolumeName) {
    const struct {
        const char* input;
        const char* name;
    } cases[] = {
        {" /Volumes/CARD_A/DCIM/ ", "CARD_A"},
        {"\\Volumes\\CARD_A\\DCIM\\", "CARD_A"},
        {"CARD_A", "CARD_A"},
        {"/Volumes/A001 Card/", "A001 Card"},
        {"/Volumes/", "/Volumes"},
        {"/Volumes//x", ""},
        {"   ", ""},
        {"/Users/op/CARD_A", "/Users/op/CARD_A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppProbe::_volume_display_to_name(c.input), c.name) << c.input;
    }
}

TEST_F(DashboardStateTest, NormalisedNamesAreDistinctAndInFirstSeenOrder) {
    EXPECT_EQ(AppProbe::_normalize_volume_names(std::nullopt), std::vector<std::string>{});
    EXPECT_EQ(AppProbe::_normalize_volume_names(std::vector<std::string>{
                  "/Volumes/CARD_B", "/Volumes/CARD_A", " ", "/Volumes/CARD_B/", "CARD_A"}),
              (std::vector<std::string>{"CARD_B", "CARD_A"}));
}

TEST_F(DashboardStateTest, DetectedBoxListsEachVolumeOnceOrSaysNoDisk) {
    window->_show_detected_volumes({"/Volumes/CARD_A", "/Volumes/CARD_A", "/Volumes/CARD_B"});
    EXPECT_EQ(window->activation_status->toPlainText(), "CARD_A\nCARD_B");
    window->_show_detected_volumes({});
    EXPECT_EQ(window->activation_status->toPlainText(), "NO DISK DETECTED");
}

TEST_F(DashboardStateTest, SelectorOffersNamesOrThePlaceholderWhichSelectsNothing) {
    pretend_profile_installed();
    window->_update_volume_selector({"/Volumes/CARD_A", "", "/Volumes/CARD_B"});
    EXPECT_EQ(window->_available_volumes, (std::vector<std::string>{"CARD_A", "CARD_B"}));
    EXPECT_EQ(window->volume_combo->count(), 2);
    EXPECT_EQ(window->_get_selected_volume_name(), "CARD_A");

    window->_update_volume_selector({});
    EXPECT_EQ(window->volume_combo->currentText(), "Run Activate & Scan first");
    EXPECT_EQ(window->_get_selected_volume_name(), std::nullopt);
    window->_update_action_buttons();
    EXPECT_FALSE(window->btn_eject->isEnabled());
}

TEST_F(DashboardStateTest, StatusRuleTakesTheFirstRowThatHolds) {
    struct Flags {
        bool activating, service_running, syncing, waiting, connected;
    };
    const struct {
        Flags flags;
        const char* status;
        const char* dot;
        const char* remote;
    } cases[] = {
        {{true, true, true, true, true}, "Status: Activating", "#f59e0b", "Remote: Connecting..."},
        {{false, false, true, true, true}, "Status: Idle", "#9ca3af", "Remote: Disconnected"},
        {{false, true, true, true, true}, "Status: Syncing", "#22c55e", "Remote: Connected"},
        {{false, true, false, true, true},
         "Status: Waiting (7m)",
         "#9ca3af",
         "Remote: No active disk"},
        {{false, true, false, false, true}, "Status: Scanning", "#f59e0b", "Remote: Connected"},
        {{false, true, false, false, false},
         "Status: Scanning",
         "#f59e0b",
         "Remote: Connecting..."},
    };
    for (const auto& c : cases) {
        window->_activating = c.flags.activating;
        window->_service_running = c.flags.service_running;
        window->_syncing = c.flags.syncing;
        window->_waiting_interval = c.flags.waiting;
        window->_interval_minutes = 7;
        window->_connected = c.flags.connected;
        window->_refresh_status_display();
        EXPECT_EQ(window->lbl_status->text().toStdString(), c.status);
        EXPECT_EQ(window->status_dot->palette().color(QPalette::WindowText).name().toStdString(),
                  c.dot)
            << c.status;
        EXPECT_EQ(window->lbl_connection->text().toStdString(), c.remote) << c.status;
    }
}

TEST_F(DashboardStateTest, ActionButtonsFollowTheStateTable) {
    struct Enabled {
        bool activate, start, stop;
    };
    const struct {
        const char* state;
        bool profiles, running, activating, activated;
        Enabled enabled;
    } cases[] = {
        {"no profile", false, false, false, true, {false, false, false}},
        {"idle, not activated", true, false, false, false, {true, false, false}},
        {"activating", true, false, true, false, {false, false, false}},
        {"idle, activated", true, false, false, true, {true, true, false}},
        {"service running", true, true, false, true, {false, false, true}},
        {"running while activating", true, true, true, true, {false, false, true}},
    };
    for (const auto& c : cases) {
        window->_profile_map.clear();
        if (c.profiles) pretend_profile_installed();
        window->_service_running = c.running;
        window->_activating = c.activating;
        window->_activated = c.activated;
        window->_update_action_buttons();
        EXPECT_EQ(window->btn_activate->isEnabled(), c.enabled.activate) << c.state;
        EXPECT_EQ(window->btn_start->isEnabled(), c.enabled.start) << c.state;
        EXPECT_EQ(window->btn_stop->isEnabled(), c.enabled.stop) << c.state;
    }
}

TEST_F(DashboardStateTest, EjectRuleNeedsAProfileASelectedVolumeAndNoBusyFlag) {
    window->_update_volume_selector({"/Volumes/CARD_A"});
    EXPECT_FALSE(window->_can_manual_eject()) << "no profile installed";
    pretend_profile_installed();
    EXPECT_TRUE(window->_can_manual_eject());
    window->_service_running = true;
    EXPECT_TRUE(window->_can_manual_eject()) << "the service does not enter the rule";
    for (bool AppProbe::*flag :
         {&AppProbe::_syncing, &AppProbe::_activating, &AppProbe::_ejecting}) {
        (*window).*flag = true;
        EXPECT_FALSE(window->_can_manual_eject());
        (*window).*flag = false;
    }
}

TEST_F(DashboardStateTest, PortalRuleNeedsAnIdentifierAndAReportingAddress) {
    const auto portal = [](const std::string& license_id, const std::string& url) {
        RuntimeConfig runtime;
        runtime.license_id = license_id;
        runtime.saas_api_url = url;
        return runtime;
    };
    const struct {
        bool profiles;
        std::optional<RuntimeConfig> runtime;
        bool can_open;
    } cases[] = {
        {true, portal("LIC-1", "http://h:5000"), true},
        {false, portal("LIC-1", "http://h:5000"), false},
        {true, std::nullopt, false},
        {true, RuntimeConfig{}, false},
        {true, portal("  ", "http://h:5000"), false},
        {true, portal("", "http://h:5000"), false},
        {true, portal("LIC-1", " /// "), false},
    };
    for (const auto& c : cases) {
        window->_profile_map.clear();
        if (c.profiles) pretend_profile_installed();
        window->_active_runtime = c.runtime;
        EXPECT_EQ(window->_can_open_whatsapp_portal(), c.can_open)
            << (c.runtime ? c.runtime->license_id + " " + c.runtime->saas_api_url : "absent");
    }
}

TEST_F(DashboardStateTest, ProgressLabelsShowOneDecimalAndResetShowsNone) {
    window->_handle_file_progress(37.46);
    EXPECT_EQ(window->lbl_file_pct->text(), "Current File: 37.5%");
    EXPECT_EQ(window->bar_file->value(), 375);
    window->_handle_total_progress(0.0);
    EXPECT_EQ(window->lbl_total_pct->text(), "Total Job: 0.0%");
    window->_handle_total_progress(100.0);
    EXPECT_EQ(window->lbl_total_pct->text(), "Total Job: 100.0%");
    EXPECT_EQ(window->bar_total->value(), window->bar_total->maximum());
    window->_reset_progress_bars();
    EXPECT_EQ(window->lbl_file_pct->text(), "Current File: 0%");
    EXPECT_EQ(window->lbl_total_pct->text(), "Total Job: 0%");
    EXPECT_EQ(window->bar_file->value(), 0);
    EXPECT_EQ(window->bar_total->value(), 0);
}

TEST_F(DashboardStateTest, ProgressEventsSetTheSyncingFlag) {
    const struct {
        bool total;
        double percent;
        bool syncing_before;
        bool syncing_after;
    } cases[] = {
        {false, 50.0, false, true},   {false, 100.0, true, true}, {false, 0.0, false, false},
        {false, 100.0, false, false}, {true, 0.5, false, true},   {true, 100.0, true, false},
        {true, 0.0, true, true},
    };
    for (const auto& c : cases) {
        window->_syncing = c.syncing_before;
        if (c.total) {
            window->_handle_total_progress(c.percent);
        } else {
            window->_handle_file_progress(c.percent);
        }
        EXPECT_EQ(window->_syncing, c.syncing_after) << (c.total ? "total " : "file ") << c.percent;
    }
}

TEST_F(DashboardStateTest, LogLinesAreReadByKeywordGroupIgnoringCase) {
    const struct {
        const char* line;
        bool syncing_before;
        bool syncing_after;
        bool bars_reset;
    } cases[] = {
        {"[09:00:00] TRANSFERRING A001.MOV", false, true, false},
        {"[09:00:00] Rsync: 12% 3.4MB/s", false, true, false},
        {"[09:00:00] Downloading C0001.MP4 via sync completed", false, true, false},
        {"[09:00:00] Success: CARD_A sync completed. Total size: 1.00 GB.", true, false, true},
        {"[09:00:00] Safe eject completed for CARD_A.", true, false, true},
        {"[09:00:00] No new camera drives detected.", true, false, true},
        {"[09:00:00] Error: Sync failed for CARD_A. Reason: gone", true, false, true},
        {"[09:00:00] Sync interrupted for CARD_A.", true, false, true},
        {"[09:00:00] Waiting 5 minute(s) before the next drive scan...", true, false, false},
        {"[09:00:00] Waiting for the station", true, true, false},
        {"[09:00:00] Connected to 10.0.0.5.", true, true, false},
    };
    for (const auto& c : cases) {
        window->_syncing = c.syncing_before;
        window->_handle_file_progress(40.0);
        window->_syncing = c.syncing_before;
        window->_handle_log(c.line);
        EXPECT_EQ(last_console_line(), c.line);
        EXPECT_EQ(window->_syncing, c.syncing_after) << c.line;
        EXPECT_EQ(window->bar_file->value() == 0, c.bars_reset) << c.line;
    }
}

TEST_F(DashboardStateTest, AfterTheSuccessLineTheFinalProgressShowsHundred) {
    window->_service_running = true;
    window->_handle_log("[10:00:00] Transferring A.MOV");
    window->_handle_total_progress(80.0);
    window->_handle_log("[10:00:05] Success: CARD_A sync completed. Total size: 0.10 GB.");
    EXPECT_EQ(window->bar_total->value(), 0);
    window->_handle_file_progress(100.0);
    window->_handle_total_progress(100.0);
    EXPECT_EQ(window->lbl_file_pct->text(), "Current File: 100.0%");
    EXPECT_EQ(window->lbl_total_pct->text(), "Total Job: 100.0%");
    EXPECT_EQ(window->lbl_status->text(), "Status: Scanning");
}

TEST_F(DashboardStateTest, ConnectionLostEndsSyncing) {
    window->_service_running = true;
    window->_syncing = true;
    window->_handle_connection(true);
    EXPECT_EQ(window->lbl_status->text(), "Status: Syncing");
    window->_handle_connection(false);
    EXPECT_FALSE(window->_syncing);
    EXPECT_FALSE(window->_connected);
    EXPECT_EQ(window->lbl_connection->text(), "Remote: Connecting...");
}

TEST_F(DashboardStateTest, SuccessfulActivationListsAndSelectsTheVolumes) {
    pretend_profile_installed();
    window->_activating = true;
    window->_handle_activation_complete(
        ActivationResult{true, {"/Volumes/CARD_A", "/Volumes/CARD_B", "/Volumes/CARD_A"}, ""});
    EXPECT_FALSE(window->_activating);
    EXPECT_TRUE(window->_activated);
    EXPECT_EQ(last_console_line(),
              "[System] Connection successful. Detected volumes: [CARD_A, CARD_B]");
    EXPECT_EQ(window->activation_status->toPlainText(), "CARD_A\nCARD_B");
    EXPECT_EQ(window->volume_combo->currentText(), "CARD_A");
    EXPECT_TRUE(window->btn_start->isEnabled());
    EXPECT_TRUE(window->btn_eject->isEnabled());
    EXPECT_EQ(window->lbl_status->text(), "Status: Idle");
}

TEST_F(DashboardStateTest, ActivationWithoutVolumesAndFailedActivation) {
    pretend_profile_installed();
    window->_handle_activation_complete(ActivationResult{true, {}, ""});
    EXPECT_EQ(last_console_line(),
              "[System] Connection successful. No external camera drives detected.");
    EXPECT_TRUE(window->_activated);

    window->_update_volume_selector({"/Volumes/OLD"});
    window->_handle_activation_complete(ActivationResult{false, {}, "SSH authentication failed"});
    EXPECT_FALSE(window->_activated);
    EXPECT_EQ(last_console_line(), "[System] Connection failed: SSH authentication failed");
    EXPECT_EQ(window->activation_status->toPlainText(), "NO DISK DETECTED");
    EXPECT_EQ(window->volume_combo->currentText(), "Run Activate & Scan first");
    EXPECT_FALSE(window->btn_start->isEnabled());
}

TEST_F(DashboardStateTest, EjectOutcomesWriteTheirLineAndUpdateTheVolumes) {
    const struct {
        const char* name;
        EjectResult result;
        std::vector<std::string> listed_before;
        const char* line;
        const char* detected_after;
        const char* selected_after;
    } cases[] = {
        {"automatic eject of one of two",
         EjectResult{true, {"CARD_A"}, {}, "", true},
         {"CARD_A", "CARD_B"},
         "[System] Auto-eject completed: CARD_A",
         "CARD_B",
         "CARD_B"},
        {"manual eject of the only volume",
         EjectResult{true, {"CARD_A"}, {}, "", false},
         {"CARD_A"},
         "[System] Manual eject completed: CARD_A",
         "NO DISK DETECTED",
         "Run Activate & Scan first"},
        {"success that ejected nothing",
         EjectResult{true, {}, {}, "", false},
         {"CARD_A"},
         "[System] Eject finished: no disk was ejected.",
         "unchanged",
         "CARD_A"},
        {"failure without text",
         EjectResult{false, {}, {"CARD_A"}, "", false},
         {"CARD_A", "CARD_B"},
         "[System] Manual eject failed: Unknown error. Failed: CARD_A.",
         "CARD_A\nCARD_B",
         "CARD_A"},
        {"automatic failure with both lists",
         EjectResult{false, {"CARD_A"}, {"CARD_B"}, "Resource busy", true},
         {"CARD_A", "CARD_B"},
         "[System] Auto-eject failed: Resource busy Ejected: CARD_A. Failed: CARD_B.",
         "CARD_A\nCARD_B",
         "CARD_A"},
    };
    for (const auto& c : cases) {
        pretend_profile_installed();
        window->_update_volume_selector(c.listed_before);
        window->activation_status->setPlainText("unchanged");
        window->_ejecting = true;
        window->_handle_eject_complete(c.result);
        EXPECT_FALSE(window->_ejecting) << c.name;
        EXPECT_EQ(last_console_line(), c.line) << c.name;
        EXPECT_EQ(window->activation_status->toPlainText().toStdString(), c.detected_after)
            << c.name;
        EXPECT_EQ(window->volume_combo->currentText().toStdString(), c.selected_after) << c.name;
        EXPECT_EQ(window->btn_eject->isEnabled(), window->_can_manual_eject()) << c.name;
    }
}

TEST_F(DashboardStateTest, IntervalWaitShowsAtLeastOneMinute) {
    window->_service_running = true;
    window->_syncing = true;
    window->_connected = true;
    window->_update_volume_selector({"/Volumes/CARD_A"});
    window->_handle_interval_wait_started(0);
    EXPECT_EQ(window->_interval_minutes, 1);
    EXPECT_FALSE(window->_syncing);
    EXPECT_FALSE(window->_connected);
    EXPECT_EQ(window->lbl_status->text(), "Status: Waiting (1m)");
    EXPECT_EQ(window->lbl_connection->text(), "Remote: No active disk");
    // A card left on the station (its copy failed) can still be ejected.
    EXPECT_EQ(window->activation_status->toPlainText(), "CARD_A");
    EXPECT_EQ(window->volume_combo->currentText(), "CARD_A");
    EXPECT_EQ(last_console_line(), "[service] Waiting 1 minute(s) for the next drive scan.");

    window->_handle_interval_wait_cleared();
    EXPECT_FALSE(window->_waiting_interval);
    EXPECT_EQ(window->_interval_minutes, 0);
    EXPECT_EQ(window->lbl_status->text(), "Status: Scanning");
}

TEST_F(DashboardStateTest, EndOfAWaitThatNeverStartedChangesNothing) {
    window->_service_running = true;
    window->lbl_status->setText("Status: untouched");
    window->_handle_interval_wait_cleared();
    EXPECT_EQ(window->lbl_status->text(), "Status: untouched");
}

TEST_F(DashboardStateTest, HooksPostToTheGuiThreadInOrder) {
    const SyncCallbacks hooks = window->_make_engine_hooks();
    std::thread engine_thread([&hooks] {
        hooks.on_log("[08:00:00] first");
        hooks.on_connection_status(true);
        hooks.on_total_progress(42.0);
        hooks.on_log("[08:00:01] second");
    });
    engine_thread.join();
    EXPECT_EQ(console_text(*window).find("first"), std::string::npos)
        << "handlers must not run on the engine thread";
    QApplication::processEvents();
    const auto lines = console_lines(*window);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[08:00:00] first");
    EXPECT_EQ(lines.back(), "[08:00:01] second");
    EXPECT_TRUE(window->_connected);
    EXPECT_EQ(window->lbl_total_pct->text(), "Total Job: 42.0%");
}

TEST_F(DashboardStateTest, HooksOutlivingTheWindowReachNobody) {
    const SyncCallbacks hooks = window->_make_engine_hooks();
    window.reset();
    std::thread late_engine_thread([&hooks] {
        hooks.on_log("[08:00:00] after the window");
        hooks.on_activation_complete(ActivationResult{true, {"/Volumes/X"}, ""});
        hooks.on_interval_wait_cleared();
    });
    late_engine_thread.join();
    QApplication::processEvents();
    SUCCEED();
}

}  // namespace
}  // namespace tavrel::app
