#pragma once

// The main window: the settings sidebar, the dashboard, the hidden developer
// console, the dashboard's picture of what the engine is doing, and the
// operator's actions. Its sources are split by concern:
//   media_sync_app.cpp    construction, layout, console, developer switch
//   dashboard_state.cpp   engine events, status line, progress, volumes, buttons
//   operator_actions.cpp  profiles, folder, gate, service, eject, portal, close
//   engine_link.cpp       the engine: creation, hooks and calls

#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/grid_placement.hpp"
#include "app/operator_messages.hpp"
#include "core/card_history.hpp"
#include "core/config/runtime_config.hpp"
#include "core/engine_events.hpp"
#include "core/job_figures.hpp"
#include "core/platform/platform.hpp"

class QComboBox;
class QEventLoop;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QTableWidget;
class QTimer;
class QPushButton;

namespace tavrel {
class SyncEngine;
struct ActivationResult;
struct EjectResult;
struct SyncCallbacks;
}  // namespace tavrel

namespace tavrel::app {

using tavrel::RuntimeConfig;

class ProfileManagerDialog;
class UiServices;

inline constexpr const char* APP_TITLE = "Tavrel";
// The project version (tavrel/version.hpp); kept out of this header so that
// a new commit does not rebuild every user of the window.
extern const std::string_view APP_VERSION;
inline constexpr const char* APP_ICON_FILENAME = "Tavrel_Logo-Transparent.icns";
inline constexpr int MIN_WINDOW_WIDTH = 960;
inline constexpr int MIN_WINDOW_HEIGHT = 760;
inline constexpr int INITIAL_WINDOW_WIDTH = 1120;
inline constexpr int INITIAL_WINDOW_HEIGHT = 820;
inline constexpr int PROFILE_INFO_HEIGHT = 72;
// Two destinations in view; more scroll.
inline constexpr int DESTINATION_LIST_HEIGHT = 48;
// Progress bars hold 0..1 as 0..PROGRESS_BAR_STEPS.
inline constexpr int PROGRESS_BAR_STEPS = 1000;

struct StatusColors {
    const char* idle = "#9CA3AF";
    const char* scanning = "#F59E0B";
    const char* syncing = "#22C55E";
};
inline constexpr StatusColors STATUS_COLORS{};

// Fixed texts of the dashboard.
inline constexpr const char* NO_PROFILES_TEXT = "No profiles imported";
inline constexpr const char* VOLUME_PLACEHOLDER = "Run Activate & Scan first";
inline constexpr const char* NO_DISK_TEXT = "NO DISK DETECTED";
inline constexpr const char* DEVELOPER_CONSOLE_ENABLED = "[System] Developer console enabled.";

// What the window needs from its surroundings; tests replace each part.
struct AppEnvironment {
    // Monotonic clock in seconds (title clicks).
    std::function<double()> monotonic_clock;
    // Choosers, message boxes and the browser; the desktop's when null.
    std::shared_ptr<UiServices> ui;
    // Decides the title and the icon.
    platform::Platform platform = platform::current_platform();
};

// The window's form-encoded portal address: "{base}/portal?token={id}".
QString build_portal_url(const std::string& base_url, const std::string& license_id);
// application/x-www-form-urlencoded form of one UTF-8 value.
std::string form_encode(const std::string& value);

class MediaSyncApp : public QMainWindow {
    Q_OBJECT

public:
    explicit MediaSyncApp(AppEnvironment environment = {}, QWidget* parent = nullptr);
    ~MediaSyncApp() override;

    // Ctrl-C or SIGTERM: stops the service and closes, without asking.
    void request_termination() { _on_termination_request(); }
    // A problem found before the window existed (the log, the lock).
    void show_startup_problem(const OperatorMessage& message) { _show_message(message); }

    // Widgets, by the names the layout gives them.
    QFrame* sidebar = nullptr;
    QComboBox* profile_combo = nullptr;
    QPushButton* btn_manage_profiles = nullptr;
    QLineEdit* entry_local_folder = nullptr;
    QPushButton* btn_browse = nullptr;
    // Further copies of every card, each on a drive of its own.
    QListWidget* list_destinations = nullptr;
    QPushButton* btn_add_destination = nullptr;
    QPushButton* btn_remove_destination = nullptr;
    QPlainTextEdit* profile_info = nullptr;
    QPushButton* btn_whatsapp_portal = nullptr;
    QPlainTextEdit* activation_status = nullptr;
    QPushButton* btn_activate = nullptr;
    QPushButton* btn_start = nullptr;
    QPushButton* btn_stop = nullptr;
    QComboBox* volume_combo = nullptr;
    QPushButton* btn_eject = nullptr;
    QLabel* app_title_label = nullptr;
    QFrame* status_frame = nullptr;
    QLabel* status_dot = nullptr;
    QLabel* lbl_status = nullptr;
    QLabel* lbl_connection = nullptr;
    // Under the status line: the last problem the operator must see, with
    // what to do about it; hidden when there is none.
    QLabel* lbl_message = nullptr;
    // The end of the last cycle in one line, under the message area.
    QLabel* lbl_cycle_summary = nullptr;
    QLabel* lbl_file_pct = nullptr;
    QFrame* progress_frame = nullptr;
    QProgressBar* bar_file = nullptr;
    QLabel* lbl_total_pct = nullptr;
    QProgressBar* bar_total = nullptr;
    // Under the bars: what the service is doing in figures.
    QLabel* lbl_job_detail = nullptr;
    // The record of every card of the project, newest first.
    QLabel* card_list_label = nullptr;
    QTableWidget* card_list = nullptr;
    QLabel* console_label = nullptr;
    QPlainTextEdit* console = nullptr;

    bool developer_mode = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    // --- Construction, layout, console, developer switch -------------------
    void _build_layout();
    void _build_settings_panel();
    void _build_dashboard_panel();
    void _append_console(const std::string& text);
    void _on_app_title_click();
    void _toggle_developer_mode();
    void _apply_developer_console_visibility();
    void _set_icon_if_present();

    // --- The message area ----------------------------------------------------
    // Shows `message` until the operator's next action; an error is not
    // displaced by a warning.
    void _show_message(const OperatorMessage& message);
    void _clear_message();

    // --- Dashboard state and engine events ---------------------------------
    void _console_notice(const std::string& message, const std::string& level = "INFO");
    static std::string _volume_display_to_name(const std::string& path);
    static std::vector<std::string> _normalize_volume_names(
        const std::optional<std::vector<std::string>>& volumes);
    void _update_volume_selector(const std::vector<std::string>& volume_paths);
    std::optional<std::string> _get_selected_volume_name() const;
    void _show_detected_volumes(const std::vector<std::string>& volume_names);
    bool _can_open_whatsapp_portal() const;
    bool _can_manual_eject() const;
    void _update_action_buttons();
    void _refresh_status_display();
    void _reset_progress_bars();
    // The line under the bars: the job's figures while a card is copied,
    // the countdown of the wait, hidden when idle.
    void _refresh_job_detail();

    // The engine's events. Its log lines only go to the console.
    void _handle_log(const std::string& message);
    void _handle_volumes_listed(const VolumesListed& listed);
    void _handle_card_started(const CardStarted& started);
    // Where the copy of the current card stands; the speed and the time left
    // come from the same figures as tavrel-cli's live line.
    void _handle_card_progress(const CardProgress& progress);
    void _handle_service_state(const ServiceState& state);
    void _handle_service_problem(const ServiceProblem& problem);
    void _handle_file_progress(double percent);
    void _handle_total_progress(double percent);
    void _handle_activation_complete(const ActivationResult& result);
    void _handle_eject_complete(const EjectResult& result);
    void _apply_eject_result(const EjectResult& result);
    // The phases of the service as the dashboard shows them: a phase of the
    // cycle (the station answered or not, a card being copied or not), and
    // the wait between cycles.
    void _enter_cycle_phase(bool connected, bool syncing);
    void _enter_waiting(int minutes);
    // The cycle's interval wait is over.
    void _leave_waiting();
    // The engine's service has ended after a stop request.
    void _handle_service_stopped();
    // The station's address as the operator's messages name it.
    std::string _station_host() const;

    // --- The record of every card (card_list.cpp) -----------------------------
    void _build_card_list(QWidget* parent, QGridLayout* grid, int row);
    // Reads the project's record into the list.
    void _load_card_history(const std::string& profile_id);
    // A volume has ended: listed, announced, summed up (the engine has
    // recorded it in the project's history).
    void _handle_card_finished(const CardRecord& card);
    // The dashboard after a card: no copy under way, the volume's outcome
    // remembered, a failure in the message area.
    void _end_card_on_dashboard(const CardRecord& card);
    // The cycle's cards are summed up when the engine starts its wait.
    void _finish_cycle_summary();
    void _show_card_rows();
    void _open_card_folder(std::size_t index);
    void _open_card_report(std::size_t index);

    // --- Operator actions ---------------------------------------------------
    void _refresh_profile_dropdown();
    void _load_local_folder_setting();
    void _apply_active_profile(const std::string& profile_id, bool log);
    void _show_profile_info(const std::optional<RuntimeConfig>& profile);
    void _reset_activation_state();
    void _on_profile_selected(const QString& selection);
    void _open_profile_manager();
    // Makes the profile manager that _open_profile_manager shows.
    virtual ProfileManagerDialog* _make_profile_dialog(std::function<void()> on_profiles_changed,
                                                       std::shared_ptr<UiServices> ui);
    void _on_profiles_changed();
    // `reset_activation` false keeps a completed Activate & Scan: the focus
    // went to an action button whose click must not be lost.
    void _on_local_folder_changed(bool reset_activation = true);
    // Stores the folder; a failed write is shown, never thrown.
    bool _store_local_folder(const std::string& folder);
    std::string _stored_folder_or_empty() const;
    // The stored active profile id; a settings file that cannot be read is
    // shown and counts as none.
    std::string _stored_active_profile_id();
    void _browse_local_folder();
    // The further destinations as stored; one whose drive is gone is marked.
    void _load_destinations();
    // A folder chosen by the operator, checked and stored; a refusal is
    // shown with its reason.
    void _add_destination();
    void _remove_selected_destination();
    void _open_whatsapp_portal();
    void _on_activate_scan();
    void _on_start_service();
    // Asks the engine to stop and shows the stopping state at once; the
    // service counts as stopped when the engine says so
    // (_handle_service_stopped), so the window never waits on the engine.
    void _on_stop_service();
    void _finish_service_stop();
    void _on_manual_eject();
    void _set_controls_locked(bool locked);
    // Runs the configuration gate for `verb` ("activate", "start", "eject");
    // true when the engine has been given a usable configuration.
    bool _pass_configuration_gate(const std::string& verb, bool store_folder);
    // With the service running: stops it, running the event loop until the
    // engine has ended it, so the window keeps drawing meanwhile.
    void _on_close();
    // Ctrl-C or SIGTERM: stop the service and close, without asking.
    void _on_termination_request();
    // True when the operator agrees to close while a card is being copied.
    bool _confirm_close_while_copying();

    // --- The engine (engine_link.cpp) ---------------------------------------
    SyncEngine& _ensure_engine();
    // The hook record handed to the engine: each hook posts the matching
    // _handle_ operation to the window's thread while this window exists,
    // and nothing after.
    SyncCallbacks _make_engine_hooks();
    void _engine_set_config(const std::optional<RuntimeConfig>& runtime);
    bool _engine_transfer_active() const;

    AppEnvironment _env;
    std::unique_ptr<SyncEngine> _engine;
    bool _service_running = false;
    bool _stopping = false;            // a stop was asked for and the engine has not ended yet
    QEventLoop* _stop_wait = nullptr;  // the close's wait for the stop, while it runs
    bool _connected = false;
    bool _syncing = false;
    bool _activated = false;
    bool _activating = false;
    bool _ejecting = false;
    bool _waiting_interval = false;
    int _interval_minutes = 0;
    std::vector<std::string> _available_volumes;
    std::map<std::string, std::string> _profile_map;
    QPointer<ProfileManagerDialog> _profile_dialog;
    std::optional<RuntimeConfig> _active_runtime;
    int _title_click_count = 0;
    double _title_click_deadline = 0.0;
    std::optional<OperatorMessage> _message;
    // Volumes copied completely since the window opened; ejecting another
    // one asks first.
    std::set<std::string> _copied_volumes;
    // The volume the service works on now, empty between volumes.
    std::string _current_volume;
    // Monotonic time at which the current interval wait began.
    double _wait_started_at = 0.0;
    QTimer* _wait_countdown = nullptr;
    std::optional<JobProgress> _job;
    std::optional<double> _job_speed;  // bytes per second, as the engine measured it
    bool _closing_without_question = false;
    // The last Activate & Scan reached the station and nothing has run since.
    bool _scan_reached_station = false;
    std::string _card_history_profile;
    std::vector<CardRecord> _cards;        // newest first
    std::vector<CardRecord> _cycle_cards;  // cards of the cycle under way

    QFrame* _dashboard_panel = nullptr;
    QGridLayout* _dashboard_grid = nullptr;
    GridPlacement _console_label_grid;
    GridPlacement _console_grid;

private:
    // The hooks' way back to this window; cut when the window goes, so that
    // an engine thread still running then posts to nobody.
    struct HookRelay;
    // A hook that copies its value and runs `handler` with it on the
    // window's thread, while the window exists.
    template <typename Arg>
    static std::function<void(Arg)> _relay_hook(std::shared_ptr<HookRelay> relay,
                                                void (MediaSyncApp::*handler)(Arg));
    void _open_hook_relay();
    void _close_hook_relay();
    std::shared_ptr<HookRelay> _relay;
};

}  // namespace tavrel::app
