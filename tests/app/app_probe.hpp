/*
 * Gives callers outside the class hierarchy direct access to handlers and state of the real window
 * and its profile dialog. AppProbe and DialogProbe derive from the two classes and republish
 * inherited members through using-declarations, so a test runs the base class's own code on its
 * own data, not a copy. The two probes meet in _make_profile_dialog, the one function overridden
 * here, which supplies a DialogProbe where a plain dialog would be expected.
 */
#pragma once

// Opens the window's and the dialog's protected operations and state to the
// tests and the screenshot tool, which drive them as the engine would.

#include "app/media_sync_app.hpp"
#include "app/profile_manager_dialog.hpp"

namespace tavrel::app {

class DialogProbe;

// A using-declaration in the public section changes only the access of a name, not what it does.
// It compiles only while the member exists in MediaSyncApp and is at least protected there, so
// renaming a member or making it private in the window means changing this list too. An overloaded
// name is opened with all its accessible overloads.
class AppProbe : public MediaSyncApp {
public:
    using MediaSyncApp::MediaSyncApp;

    // The window's profile manager is a probe too, so tests reach its
    // protected parts on the very object the window shows.
    ProfileManagerDialog* _make_profile_dialog(std::function<void()> on_profiles_changed,
                                               std::shared_ptr<UiServices> ui) override;

    using MediaSyncApp::_append_console;
    using MediaSyncApp::_clear_message;
    using MediaSyncApp::_confirm_close_while_copying;
    using MediaSyncApp::_on_termination_request;
    using MediaSyncApp::_refresh_job_detail;
    using MediaSyncApp::_show_message;

    using MediaSyncApp::_cards;
    using MediaSyncApp::_handle_card_finished;
    using MediaSyncApp::_on_app_title_click;
    using MediaSyncApp::_open_card_folder;
    using MediaSyncApp::_toggle_developer_mode;

    using MediaSyncApp::_can_manual_eject;
    using MediaSyncApp::_can_open_whatsapp_portal;
    using MediaSyncApp::_get_selected_volume_name;
    using MediaSyncApp::_normalize_volume_names;
    using MediaSyncApp::_refresh_status_display;
    using MediaSyncApp::_reset_progress_bars;
    using MediaSyncApp::_show_detected_volumes;
    using MediaSyncApp::_update_action_buttons;
    using MediaSyncApp::_update_volume_selector;
    using MediaSyncApp::_volume_display_to_name;

    using MediaSyncApp::_handle_activation_complete;
    using MediaSyncApp::_handle_card_progress;
    using MediaSyncApp::_handle_card_started;
    using MediaSyncApp::_handle_eject_complete;
    using MediaSyncApp::_handle_file_progress;
    using MediaSyncApp::_handle_log;
    using MediaSyncApp::_handle_service_problem;
    using MediaSyncApp::_handle_service_state;
    using MediaSyncApp::_handle_total_progress;
    using MediaSyncApp::_handle_volumes_listed;
    using MediaSyncApp::_make_engine_hooks;

    // The engine's service in the phase `phase` (Waiting for `minutes`).
    void enter_phase(ServicePhase phase, int minutes = 0) {
        // Fields not set here keep the defaults of ServiceState. The handler is called directly,
        // so it has returned by the time enter_phase does: enter_phase(ServicePhase::Waiting, 5)
        // delivers wait_minutes 5, and leaving out the second argument delivers 0.
        ServiceState state;
        state.phase = phase;
        state.wait_minutes = minutes;
        _handle_service_state(state);
    }

    using MediaSyncApp::_add_destination;
    using MediaSyncApp::_browse_local_folder;
    using MediaSyncApp::_on_activate_scan;
    using MediaSyncApp::_on_close;
    using MediaSyncApp::_on_local_folder_changed;
    using MediaSyncApp::_on_manual_eject;
    using MediaSyncApp::_on_profile_selected;
    using MediaSyncApp::_on_start_service;
    using MediaSyncApp::_on_stop_service;
    using MediaSyncApp::_open_profile_manager;
    using MediaSyncApp::_open_whatsapp_portal;
    using MediaSyncApp::_refresh_profile_dropdown;
    using MediaSyncApp::_remove_selected_destination;
    using MediaSyncApp::_set_controls_locked;

    using MediaSyncApp::_activated;
    using MediaSyncApp::_activating;
    using MediaSyncApp::_active_runtime;
    using MediaSyncApp::_available_volumes;
    using MediaSyncApp::_connected;
    using MediaSyncApp::_copied_volumes;
    using MediaSyncApp::_current_volume;
    using MediaSyncApp::_dashboard_grid;
    using MediaSyncApp::_ejecting;
    using MediaSyncApp::_engine;
    using MediaSyncApp::_interval_minutes;
    using MediaSyncApp::_message;
    using MediaSyncApp::_profile_dialog;
    using MediaSyncApp::_profile_map;
    using MediaSyncApp::_service_running;
    using MediaSyncApp::_stopping;
    using MediaSyncApp::_syncing;
    using MediaSyncApp::_waiting_interval;
};

// The inherited constructors let it be built with the same arguments as the dialog it stands in
// for.
class DialogProbe : public ProfileManagerDialog {
public:
    using ProfileManagerDialog::_empty_label;
    using ProfileManagerDialog::_on_delete;
    using ProfileManagerDialog::_on_import;
    using ProfileManagerDialog::_rows;
    using ProfileManagerDialog::ProfileManagerDialog;
};

// Defined down here because `new` needs the complete DialogProbe, and inline because several
// source files may include this header.
inline ProfileManagerDialog* AppProbe::_make_profile_dialog(
    std::function<void()> on_profiles_changed, std::shared_ptr<UiServices> ui) {
    // The window passes itself as the first argument. The result is typed as the base class, so a
    // caller must cast it to DialogProbe to reach the members opened above.
    return new DialogProbe(this, std::move(on_profiles_changed), std::move(ui));
}

}  // namespace tavrel::app
