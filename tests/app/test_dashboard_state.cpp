// The dashboard's picture of the engine, driven through the event handlers
// as the engine's hooks would drive it: volume names, the status rule, the
// button rules, progress labels, the service's phases, outcomes and the
// interval wait. Log lines only reach the console.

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

// Checks what the window shows for a given state of the engine, without running one. The fixture
// builds a new window for each test; a test sets flags or calls handlers on it and then reads
// labels, bars, buttons and console. Handlers called directly act at once, while the two tests at
// the end go through the hooks from another thread and need the event loop to deliver the calls.
// Several tests run a table of cases against one window, so what a row depends on has to be set
// again for each row.
class DashboardStateTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        window = make_window();
    }

    // The rules look at the profile map only to know that a project exists.
    void pretend_profile_installed() { window->_profile_map = {{"Demo Project", "demo-project"}}; }

    // back() needs at least one line, so this is called after something has been written to the
    // console.
    std::string last_console_line() { return console_lines(*window).back(); }

    // Held by pointer so that a test can destroy the window early and go on using what it handed
    // out.
    std::unique_ptr<AppProbe> window;
};

// Surrounding blanks and trailing slashes go, backslashes count as slashes, and the part right
// after /Volumes/ is the name. So "/Volumes/" shrinks to "/Volumes", which has no such part and is
// returned as it stands, while "/Volumes//x" has an empty one and gives "". A path outside
// /Volumes is returned whole.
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

// Five entries leave two: the blank one is dropped, "/Volumes/CARD_B/" is the first entry again,
// and the bare "CARD_A" equals the path before it. An absent list counts as an empty one.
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

// With no volumes the combo box still holds an item, the placeholder, so the selected name has to
// come back as nullopt or the text would pass for a card to eject. A project is pretended so that
// the missing selection alone disables the button.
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

// The rule tested here is a chain: activating, then service not running, then syncing, then
// waiting, and scanning if none of these holds. Rows leave lower flags on to show the order: in
// the second one syncing, waiting and connected are set, yet a service that is not running reads
// Idle and Disconnected.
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
        // name() gives the colour as #rrggbb in lower case, so the table has to be written that
        // way.
        EXPECT_EQ(window->status_dot->palette().color(QPalette::WindowText).name().toStdString(),
                  c.dot)
            << c.status;
        EXPECT_EQ(window->lbl_connection->text().toStdString(), c.remote) << c.status;
    }
}

// Activate needs a project and neither a running service nor an activation under way; Start needs
// the same and a finished activation; Stop follows the running service alone. The first row is
// activated but has no project, which shows that the project is asked for separately.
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
    // Each flag is raised alone and lowered again, so a flag missing from the rule cannot hide
    // behind another.
    for (bool AppProbe::*flag :
         {&AppProbe::_syncing, &AppProbe::_activating, &AppProbe::_ejecting}) {
        (*window).*flag = true;
        EXPECT_FALSE(window->_can_manual_eject());
        (*window).*flag = false;
    }
}

// Both texts are judged after trimming: an identifier of two blanks counts as none, and so does an
// address of " /// ", from which nothing is left once blanks and slashes are gone. With no project
// or no runtime configuration the portal stays closed too.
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

// The bars count tenths of a percent, so 37.46 becomes 375 of 1000; rounding matters, since
// cutting 374.6 would give 374. Progress of 0.0 reads "0.0%", while a reset reads "0%", which
// tells a job at its start from no job.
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

TEST_F(DashboardStateTest, ServicePhasesSetTheStatusLine) {
    const struct {
        ServicePhase phase;
        const char* status;
        const char* remote;
        bool syncing;
    } cases[] = {
        {ServicePhase::Connecting, "Status: Scanning", "Remote: Connecting...", false},
        {ServicePhase::Scanning, "Status: Scanning", "Remote: Connected", false},
        {ServicePhase::Copying, "Status: Syncing", "Remote: Connected", true},
        {ServicePhase::Waiting, "Status: Waiting (3m)", "Remote: No active disk", false},
        {ServicePhase::Stopping, "Status: Stopping", "Remote: Disconnecting...", false},
        {ServicePhase::Stopped, "Status: Idle", "Remote: Disconnected", false},
    };
    // Each phase is entered from each other one, so that no flag of an
    // earlier phase survives into a later one.
    for (const auto& from : cases) {
        for (const auto& to : cases) {
            window->_service_running = true;
            window->_stopping = false;
            window->enter_phase(from.phase, 3);
            // Set again because entering the first phase may have changed them: Stopped ends the
            // service and Stopping raises _stopping.
            window->_service_running = true;
            window->_stopping = false;
            // A service stops after it was asked to, so Stopped is entered with the flag raised;
            // the status must still fall to Idle and not stay at Stopping.
            if (to.phase == ServicePhase::Stopped) window->_stopping = true;
            window->enter_phase(to.phase, 3);
            const std::string path = std::string(from.status) + " -> " + to.status;
            EXPECT_EQ(window->lbl_status->text().toStdString(), to.status) << path;
            EXPECT_EQ(window->lbl_connection->text().toStdString(), to.remote) << path;
            // For Stopping the flag is left open, so the false in that row of the table is not
            // checked.
            if (to.phase != ServicePhase::Stopping) {
                EXPECT_EQ(window->_syncing, to.syncing) << path;
            }
        }
    }
}

// Even 100.0 neither starts nor ends a copy: _syncing and the status come from the phase, so a
// late percentage cannot bring back a state the service has left.
TEST_F(DashboardStateTest, ProgressPercentagesMoveOnlyTheBars) {
    window->_service_running = true;
    window->enter_phase(ServicePhase::Scanning);
    for (const double percent : {0.5, 50.0, 100.0}) {
        window->_handle_file_progress(percent);
        window->_handle_total_progress(percent);
        EXPECT_FALSE(window->_syncing) << percent;
        EXPECT_EQ(window->lbl_status->text(), "Status: Scanning") << percent;
    }
}

TEST_F(DashboardStateTest, EngineSentencesOnlyReachTheConsole) {
    // Sentences the engine writes about the work it does: the window shows
    // them and draws nothing from them.
    const char* const lines[] = {
        "[09:00:00] Detected 2 volume(s) under /Volumes: CARD_A, CARD_B",
        "[09:00:00] Scanning remote file tree for CARD_A...",
        "[09:00:00] Alert: CARD_A detected (12 files). Sync starting...",
        "[09:00:00] Transferring DCIM/100CANON/IMG_0001.JPG...",
        "[09:00:00] Rsync: 12% 3.4MB/s",
        "[09:00:00] Success: CARD_A sync completed. Total size: 1.00 GB.",
        "[09:00:00] Error: Sync failed for CARD_A. Reason: gone",
        "[09:00:00] SSH connection failed: Connection refused",
        "[09:00:00] Sync skipped: local target folder is not set.",
        "[09:00:00] Waiting 5 minute(s) before the next drive scan...",
    };
    window->_service_running = true;
    // The state is set against what the sentences say: CARD_B is being copied while they name
    // CARD_A, and the bar stands at 400 while one says 12%. A window that read its console lines
    // would give itself away in one of the checks below.
    window->enter_phase(ServicePhase::Copying);
    window->_handle_card_started({"CARD_B"});
    window->_handle_file_progress(40.0);
    window->activation_status->setPlainText("unchanged");
    const auto message_before = window->_message;
    for (const char* line : lines) {
        window->_handle_log(line);
        EXPECT_EQ(last_console_line(), line);
        EXPECT_TRUE(window->_syncing) << line;
        EXPECT_EQ(window->_current_volume, "CARD_B") << line;
        EXPECT_EQ(window->bar_file->value(), 400) << line;
        EXPECT_EQ(window->activation_status->toPlainText(), "unchanged") << line;
        EXPECT_EQ(window->_message, message_before) << line;
    }
}

// Copied and NothingNew both count the volume as copied and leave the bar at 1000, the 100.0% it
// had; Failed and Stopped bring it to 0. In each case the service is still running with no card in
// hand, so the status goes back to Scanning.
TEST_F(DashboardStateTest, ACopiedCardKeepsItsFinalBarsAndAFailedOneClearsThem) {
    const struct {
        CardResult result;
        int bar_after;
        bool counted_as_copied;
    } cases[] = {
        {CardResult::Copied, 1000, true},
        {CardResult::NothingNew, 1000, true},
        {CardResult::Failed, 0, false},
        {CardResult::Stopped, 0, false},
    };
    for (const auto& c : cases) {
        // The set outlives a row: without this, CARD_A from a copied row would still be counted in
        // a failed one.
        window->_copied_volumes.clear();
        window->_service_running = true;
        window->_handle_card_started({"CARD_A"});
        window->enter_phase(ServicePhase::Copying);
        window->_handle_total_progress(100.0);
        CardRecord card;
        card.volume = "CARD_A";
        card.result = c.result;
        window->_handle_card_finished(card);
        const std::string result = card_result_text(c.result);
        EXPECT_EQ(window->bar_total->value(), c.bar_after) << result;
        EXPECT_FALSE(window->_syncing) << result;
        EXPECT_EQ(window->_current_volume, "") << result;
        EXPECT_EQ(window->_copied_volumes.count("CARD_A") == 1, c.counted_as_copied) << result;
        EXPECT_EQ(window->lbl_status->text(), "Status: Scanning") << result;
    }
}

// CARD_B, chosen by hand, stays selected though CARD_A has gone and CARD_C is listed before it. An
// empty listing removes the choice and also clears the total bar, which is filled first so that
// this shows.
TEST_F(DashboardStateTest, ServiceListingFillsTheBoxAndKeepsTheSelection) {
    pretend_profile_installed();
    window->_update_volume_selector({"/Volumes/CARD_A", "/Volumes/CARD_B"});
    window->volume_combo->setCurrentIndex(1);
    window->_handle_volumes_listed({{"CARD_C", "CARD_B"}});
    EXPECT_EQ(window->activation_status->toPlainText(), "CARD_C\nCARD_B");
    EXPECT_EQ(window->volume_combo->currentText(), "CARD_B");

    window->_handle_total_progress(100.0);
    window->_handle_volumes_listed({});
    EXPECT_EQ(window->activation_status->toPlainText(), "NO DISK DETECTED");
    EXPECT_EQ(window->volume_combo->currentText(), "Run Activate & Scan first");
    EXPECT_EQ(window->bar_total->value(), 0);
}

// Three paths give two volumes, because the repeated one is dropped for the console line and the
// box alike, and the first becomes the selection. Start and Eject are enabled only because a
// project is pretended; the service is not running, so the status is Idle.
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

    // An old volume is put in the selector so that a failed activation can be seen to remove it,
    // along with the leave to start.
    window->_update_volume_selector({"/Volumes/OLD"});
    window->_handle_activation_complete(ActivationResult{false, {}, "SSH authentication failed"});
    EXPECT_FALSE(window->_activated);
    EXPECT_EQ(last_console_line(), "[System] Connection failed: SSH authentication failed");
    EXPECT_EQ(window->activation_status->toPlainText(), "NO DISK DETECTED");
    EXPECT_EQ(window->volume_combo->currentText(), "Run Activate & Scan first");
    EXPECT_FALSE(window->btn_start->isEnabled());
}

// An eject that succeeds takes its volumes out of the box and the selector. A failed one lists the
// volumes as before, even CARD_A, which the last row reports as ejected, and success with an empty
// list leaves the box untouched. A failure without text reads "Unknown error."; the last flag of
// EjectResult chooses between Auto-eject and Manual eject.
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

// An interval of 0 minutes is raised to 1. The wait ends the copy and drops the connection, but
// the card listed before stays selected. The next phase puts the minutes back to 0, so a later
// status cannot show old ones.
TEST_F(DashboardStateTest, IntervalWaitShowsAtLeastOneMinute) {
    window->_service_running = true;
    window->enter_phase(ServicePhase::Copying);
    window->_update_volume_selector({"/Volumes/CARD_A"});
    window->enter_phase(ServicePhase::Waiting, 0);
    EXPECT_EQ(window->_interval_minutes, 1);
    EXPECT_FALSE(window->_syncing);
    EXPECT_FALSE(window->_connected);
    EXPECT_EQ(window->lbl_status->text(), "Status: Waiting (1m)");
    EXPECT_EQ(window->lbl_connection->text(), "Remote: No active disk");
    // A card left on the station (its copy failed) can still be ejected.
    EXPECT_EQ(window->activation_status->toPlainText(), "CARD_A");
    EXPECT_EQ(window->volume_combo->currentText(), "CARD_A");
    EXPECT_EQ(last_console_line(), "[service] Waiting 1 minute(s) for the next drive scan.");

    window->enter_phase(ServicePhase::Connecting);
    EXPECT_FALSE(window->_waiting_interval);
    EXPECT_EQ(window->_interval_minutes, 0);
    EXPECT_EQ(window->lbl_status->text(), "Status: Scanning");
}

// The hooks only post their work. After the join the four calls are queued, yet nothing of them is
// in the console until processEvents() runs them on this thread in the order they were made. The
// two log lines end up side by side, so the phase and the percentage between them write no line.
TEST_F(DashboardStateTest, HooksPostToTheGuiThreadInOrder) {
    const SyncCallbacks hooks = window->_make_engine_hooks();
    std::thread engine_thread([&hooks] {
        hooks.on_log("[08:00:00] first");
        hooks.on_service_state(ServiceState{ServicePhase::Scanning, 0, {}});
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

// The hooks are copied out and the window destroyed before they are called, so a hook has to
// notice that its window is gone and drop the call.
TEST_F(DashboardStateTest, HooksOutlivingTheWindowReachNobody) {
    const SyncCallbacks hooks = window->_make_engine_hooks();
    window.reset();
    std::thread late_engine_thread([&hooks] {
        hooks.on_log("[08:00:00] after the window");
        hooks.on_activation_complete(ActivationResult{true, {"/Volumes/X"}, ""});
        hooks.on_service_state(ServiceState{ServicePhase::Connecting, 0, {}});
        hooks.on_card_progress(CardProgress{JobProgress{"X", "a", 0, 1, 0, 1}, std::nullopt});
    });
    late_engine_thread.join();
    // Runs whatever was posted in spite of that, since a handler reaching the destroyed window
    // would do its harm here and not in the thread.
    QApplication::processEvents();
    SUCCEED();
}

}  // namespace
}  // namespace tavrel::app
