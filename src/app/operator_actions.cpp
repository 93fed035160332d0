// What the window does when the operator uses its controls: the project
// dropdown, the local folder, the configuration gate, Activate & Scan, the
// service, the manual eject, the portal, the profile manager and closing.

#include <fmt/format.h>
#include <QColor>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <filesystem>

#include "app/media_sync_app.hpp"
#include "app/profile_manager_dialog.hpp"
#include "app/text_utils.hpp"
#include "app/theme.hpp"
#include "app/ui_services.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/sync_engine.hpp"

namespace tavrel::app {

namespace {

// Each action runs on the window's thread and follows one pattern: leave if the state forbids it,
// clear the old message, check, call the engine, then redraw buttons and status. Activate & Scan,
// start and eject pass through _pass_configuration_gate, which rebuilds the configuration from
// stored settings and hands it to the engine, so what the operator sees must be stored first. A
// start needs a completed scan. A stop has two halves, the request and the engine's later answer,
// joined by _stopping; closing waits between them in a local event loop.
constexpr const char* NO_PROFILE_SELECTED_LINE =
    "[System] No project profile selected. Import a .vesk project profile with Manage "
    "Profiles.";
constexpr const char* PORTAL_UNAVAILABLE =
    "WhatsApp portal unavailable: select a valid active project first.";
constexpr const char* STOP_BEFORE_MANAGING =
    "Stop the sync service before managing project profiles.";

std::string error_text(const std::exception& error) { return error.what(); }

// Keeps the project panel's lines from ending in nothing: an empty value appears as "-".
std::string shown_or_dash(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

// Works byte by byte, so a UTF-8 character of several bytes becomes several escapes: "é" is the
// bytes C3 A9 and gives "%C3%A9". An empty value gives an empty string.
std::string form_encode(const std::string& value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    // The byte must be unsigned: with a signed char, bytes from 0x80 up would be negative and c >>
    // 4 would index before the start of HEX.
    for (const unsigned char c : value) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '~';
        if (plain) {
            encoded += static_cast<char>(c);
        } else if (c == ' ') {
            // A space becomes "+", so a real plus sign has to take the escape branch: it is 0x2B
            // and comes out as "%2B", which keeps the two apart for the receiver.
            encoded += '+';
        } else {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 0x0F];
        }
    }
    return encoded;
}

// Only the id is encoded: "AB 1/2" ends the address as "token=AB+1%2F2". The base is used as it
// stands, and since "/portal" brings its own slash, a base ending in one would give two.
QString build_portal_url(const std::string& base_url, const std::string& license_id) {
    return QString::fromStdString(base_url + "/portal?token=" + form_encode(license_id));
}

// --- Profiles ----------------------------------------------------------------

void MediaSyncApp::_refresh_profile_dropdown() {
    const auto pairs = list_installed_profiles();
    _profile_map.clear();
    // The dropdown reports only the text it shows, so the map leads from display name back to
    // profile id for _on_profile_selected.
    for (const auto& [profile_id, display_name] : pairs) _profile_map[display_name] = profile_id;

    profile_combo->clear();
    if (!pairs.empty()) {
        for (const auto& pair : pairs) profile_combo->addItem(QString::fromStdString(pair.second));
        profile_combo->setEnabled(true);
        const std::string stored = _stored_active_profile_id();
        // Index 0 is the fallback: with no stored id the first entry is shown, and the call below
        // then applies that same first profile.
        int shown = 0;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (pairs[i].first == stored) {
                shown = static_cast<int>(i);
                break;
            }
        }
        profile_combo->setCurrentIndex(shown);
        _apply_active_profile(stored.empty() ? pairs.front().first : stored, true);
    } else {
        profile_combo->addItem(NO_PROFILES_TEXT);
        profile_combo->setEnabled(false);
        // With no profile left, the window's copy, the info panel, the engine and the card list
        // are all emptied, so none of them goes on naming a removed project.
        _active_runtime.reset();
        _show_profile_info(std::nullopt);
        _engine_set_config(std::nullopt);
        _load_card_history({});
        _append_console(NO_PROFILE_SELECTED_LINE);
    }
    // _apply_active_profile resets the scan by itself when the service is idle; this call also
    // covers the branch without profiles.
    _reset_activation_state();
}

void MediaSyncApp::_load_local_folder_setting() {
    const std::string folder = get_local_target_folder();
    if (folder.empty()) return;
    entry_local_folder->setText(QString::fromStdString(folder));
    // setText leaves the cursor at the end, which would scroll a long path to its tail; position 0
    // brings its beginning into view.
    entry_local_folder->setCursorPosition(0);
}

void MediaSyncApp::_apply_active_profile(const std::string& profile_id, bool log) {
    // A running service keeps its scan result and volume list; otherwise a scan made under another
    // configuration must not open the way to a start.
    if (!_service_running) _reset_activation_state();
    RuntimeConfig runtime;
    try {
        runtime = build_runtime_config(profile_id);
    } catch (const ValueError&) {
        // A profile that cannot be built leaves no half-applied state: window, panel and engine
        // all lose their configuration together. The ValueError ends here, so callers do not learn
        // of it; other exceptions pass through to them.
        _active_runtime.reset();
        _show_profile_info(std::nullopt);
        _engine_set_config(std::nullopt);
        _update_action_buttons();
        return;
    }
    _active_runtime = runtime;
    _engine_set_config(runtime);
    _show_profile_info(runtime);
    _load_card_history(profile_id);
    if (log) {
        const std::string name = runtime.profile_name.empty() ? profile_id : runtime.profile_name;
        _append_console(fmt::format("[System] Active project loaded: {}", name));
    }
    _update_action_buttons();
}

void MediaSyncApp::_show_profile_info(const std::optional<RuntimeConfig>& profile) {
    const RuntimeConfig shown = profile.value_or(RuntimeConfig{});
    // Taken from the optional and not from the default-built record, so that no profile reads
    // "Interval: - min" and not the default number of minutes.
    const std::string interval = profile ? std::to_string(shown.check_interval_mins) : "";
    profile_info->setPlainText(QString::fromStdString(fmt::format(
        "Project ID: {}\nProject: {}\nInterval: {} min", shown_or_dash(shown.license_id),
        shown_or_dash(shown.profile_name), shown_or_dash(interval))));
}

void MediaSyncApp::_reset_activation_state() {
    // _on_start_service refuses while _activated is false, so after this reset the operator has to
    // scan again. The detected volumes go as well, since they belong to the dropped scan.
    _activated = false;
    _activating = false;
    _scan_reached_station = false;
    _show_detected_volumes({});
    _update_volume_selector({});
    _update_action_buttons();
}

void MediaSyncApp::_on_profile_selected(const QString& selection) {
    if (_service_running) return;
    _clear_message();
    const auto it = _profile_map.find(selection.toStdString());
    // The placeholder entry "No profiles imported" is never in the map, so selecting it ends here.
    if (it == _profile_map.end()) return;
    try {
        // The choice is stored before it is applied: if storing throws, the profile applied before
        // stays in force in window and engine, and the handlers below report the failure.
        set_active_profile(it->second);
        _apply_active_profile(it->second, true);
    } catch (const ValueError& error) {
        _console_notice(fmt::format("Profile error: {}", error.what()), "ERROR");
        _show_message({MessageLevel::Error, "The chosen project could not be applied.",
                       "Import its .vesk file again with Manage Profiles.", error.what()});
    } catch (const std::system_error& error) {
        _console_notice(fmt::format("Profile error: {}", error.what()), "ERROR");
        _show_message(state_write_failure_message(error.what()));
    }
}

void MediaSyncApp::_open_profile_manager() {
    if (_service_running) {
        _console_notice(STOP_BEFORE_MANAGING, "WARN");
        _show_message({MessageLevel::Warning, STOP_BEFORE_MANAGING,
                       "Press Stop Service, then Manage Profiles.", ""});
        return;
    }
    // A closed dialog is only waiting for its deletion; it counts as gone.
    if (_profile_dialog && _profile_dialog->isVisible()) {
        _profile_dialog->raise();
        _profile_dialog->activateWindow();
        return;
    }
    // Kept in a QPointer, which turns null by itself when the dialog is deleted, so the visibility
    // test above never touches a dead dialog.
    _profile_dialog = _make_profile_dialog([this] { _on_profiles_changed(); }, _env.ui);
}

ProfileManagerDialog* MediaSyncApp::_make_profile_dialog(std::function<void()> on_profiles_changed,
                                                         std::shared_ptr<UiServices> ui) {
    return new ProfileManagerDialog(this, std::move(on_profiles_changed), std::move(ui));
}

void MediaSyncApp::_on_profiles_changed() { _refresh_profile_dropdown(); }

// --- Local folder --------------------------------------------------------------

void MediaSyncApp::_on_local_folder_changed(bool reset_activation) {
    if (_service_running) return;
    const std::string folder = strip(entry_local_folder->text().toStdString());
    // Compared before the save, because afterwards the two are always equal. An unchanged folder
    // keeps the current message on show, so merely leaving the field does not wipe it.
    if (folder != _stored_folder_or_empty()) _clear_message();
    if (!_store_local_folder(folder)) return;
    const std::string active = _stored_active_profile_id();
    // The folder is already stored at this point; only the reset of the scan and the rebuild of
    // the configuration are skipped.
    if (active.empty() || !reset_activation) return;
    _reset_activation_state();
    // The configuration is rebuilt so that the engine gets the new folder; false keeps the console
    // from announcing the same project again.
    _apply_active_profile(active, false);
}

std::string MediaSyncApp::_stored_active_profile_id() {
    try {
        return json_text(load_app_state(), "active_profile_id");
    } catch (const std::exception& error) {
        _show_message({MessageLevel::Error, "Tavrel could not read its settings file.",
                       "Check that the application folder is readable, then choose the project "
                       "again.",
                       error.what()});
        // Callers cannot tell an unreadable file from an empty choice; the message shown above is
        // what makes the difference visible to the operator.
        return {};
    }
}

std::string MediaSyncApp::_stored_folder_or_empty() const {
    try {
        return get_local_target_folder();
    } catch (const std::exception&) {
        // Silent on purpose of the comparison alone: the callers weigh this value against the
        // folder in the entry, and a failed save is reported by _store_local_folder.
        return {};
    }
}

bool MediaSyncApp::_store_local_folder(const std::string& folder) {
    try {
        save_local_target_folder(folder);
        return true;
    } catch (const std::exception& error) {
        _console_notice(fmt::format("Cannot save the local folder: {}", error_text(error)),
                        "ERROR");
        _show_message(state_write_failure_message(error_text(error)));
        return false;
    }
}

void MediaSyncApp::_browse_local_folder() {
    QString start = QString::fromStdString(strip(entry_local_folder->text().toStdString()));
    if (start.isEmpty()) start = QDir::homePath();
    const auto chosen =
        _env.ui->choose_folder(this, QStringLiteral("Select Local Sync Folder"), start);
    // While the service runs the entry is locked: the choice is not applied.
    if (!chosen || !entry_local_folder->isEnabled()) return;
    // The text is set first because _on_local_folder_changed takes the folder from the entry, not
    // from an argument.
    entry_local_folder->setText(*chosen);
    _on_local_folder_changed();
}

// --- Further destinations ------------------------------------------------------

void MediaSyncApp::_load_destinations() {
    list_destinations->clear();
    std::vector<Destination> destinations;
    try {
        destinations = load_extra_destinations();
    } catch (const std::exception& error) {
        _console_notice(fmt::format("Cannot read the further copies: {}", error_text(error)),
                        "ERROR");
    }
    // After a failed read this loop has nothing to do, so the list stays empty and the remove
    // button ends up disabled.
    for (const Destination& destination : destinations) {
        const bool present = destination_present(destination);
        auto* item = new QListWidgetItem(
            QString::fromStdString(
                present ? destination.folder
                        : fmt::format("{} ({})", destination.folder, DESTINATION_MISSING)),
            list_destinations);
        // The visible text may carry the missing-drive suffix, so the bare folder travels with the
        // item; _remove_selected_destination needs it to name the stored entry exactly.
        item->setData(Qt::UserRole, QString::fromStdString(destination.folder));
        if (!present) item->setForeground(QColor(WARNING_ACCENT_COLOR));
    }
    // The add button's state stands in for "controls not locked", so reloading the list during a
    // running service does not unlock removal.
    btn_remove_destination->setEnabled(btn_add_destination->isEnabled() &&
                                       list_destinations->count() > 0);
}

void MediaSyncApp::_add_destination() {
    const auto chosen =
        _env.ui->choose_folder(this, QStringLiteral("Add a Further Copy"), QDir::homePath());
    // The button is tested again after the chooser returns, because the controls may have been
    // locked while it was open.
    if (!chosen || !btn_add_destination->isEnabled()) return;
    try {
        const Destination added = add_destination(chosen->toStdString());
        _console_notice(fmt::format("Further copy added: {}", added.folder), "INFO");
        _clear_message();
    } catch (const ValueError& refusal) {
        const std::string notice =
            fmt::format("Cannot add {} as a further copy.", chosen->toStdString());
        _console_notice(notice + " " + refusal.what(), "ERROR");
        _show_message(refusal_message(notice, {refusal.what()}));
    } catch (const std::exception& error) {
        _show_message(state_write_failure_message(error_text(error)));
    }
    // Reloaded after success and failure alike, so the list shows what is stored and not what was
    // attempted.
    _load_destinations();
}

void MediaSyncApp::_remove_selected_destination() {
    const QListWidgetItem* item = list_destinations->currentItem();
    if (item == nullptr || !btn_remove_destination->isEnabled()) return;
    // Copied out of the item now: _load_destinations clears the list, which deletes the item this
    // pointer refers to.
    const std::string folder = item->data(Qt::UserRole).toString().toStdString();
    try {
        remove_destination(folder);
        _console_notice(fmt::format("Further copy removed: {}", folder), "INFO");
    } catch (const std::exception& error) {
        _show_message(state_write_failure_message(error_text(error)));
    }
    _load_destinations();
}

// --- The configuration gate and the engine actions ----------------------------

bool MediaSyncApp::_pass_configuration_gate(const std::string& verb, bool store_folder) {
    // The steps build on each other: a profile id, the stored folder, the configuration built from
    // both, its validation, and only then the engine. A failure at one step returns before the
    // engine is touched, so it keeps its previous configuration.
    const std::string active = _stored_active_profile_id();
    if (active.empty()) {
        const std::string notice = fmt::format(
            "Cannot {}: import a .vesk project profile with Manage Profiles first.", verb);
        _console_notice(notice, "ERROR");
        _show_message(refusal_message(notice, {}));
        return false;
    }
    if (store_folder) {
        // When the folder cannot be stored, the configuration would still
        // name the old one: go on only when that is the folder shown.
        const std::string folder = strip(entry_local_folder->text().toStdString());
        // Example: with "/A" stored and "/B" in the entry, a failed save stops here; with "/A" in
        // both, the action goes on although the save failed, since the configuration is right
        // anyway.
        if (!_store_local_folder(folder) && _stored_folder_or_empty() != folder) return false;
    }
    RuntimeConfig runtime;
    try {
        runtime = build_runtime_config(active);
    } catch (const ValueError& error) {
        const std::string notice = fmt::format("Cannot {}: {}", verb, error.what());
        _console_notice(notice, "ERROR");
        _show_message(refusal_message(notice, {}));
        return false;
    }
    // Validation returns its complaints as a list, so the operator sees them together and can
    // settle them in one go.
    const auto messages = validate_runtime_config(runtime);
    if (!messages.empty()) {
        _console_notice(
            fmt::format("Cannot {}. Fix the following:\n{}", verb, join(messages, "\n")), "ERROR");
        _show_message(refusal_message(fmt::format("Cannot {}.", verb), messages));
        return false;
    }
    // Comes before the configuration is set, and lets the callers use _engine without a null test
    // once the gate has returned true.
    _ensure_engine();
    _engine_set_config(runtime);
    return true;
}

void MediaSyncApp::_on_activate_scan() {
    if (_service_running || _activating) return;
    _clear_message();
    if (!_pass_configuration_gate("activate", true)) return;
    // Set before the engine is asked, so the buttons already show the scan when it begins and a
    // second press returns at the top. The previous success is dropped at the same time: a start
    // has to wait for the new result.
    _activating = true;
    _activated = false;
    _update_action_buttons();
    _refresh_status_display();
    _append_console("[System] Activation scan started...");
    if (!_engine->run_activation_async()) {
        // False means the engine took no new scan, so the flag is withdrawn; left set, it would
        // block every later press.
        _activating = false;
        _update_action_buttons();
        _append_console("[System] An activation scan is already in progress.");
    }
}

void MediaSyncApp::_on_start_service() {
    if (_service_running) return;
    _clear_message();
    if (!_activated) {
        _console_notice("Cannot start: run Activate & Scan successfully first.", "ERROR");
        _show_message({MessageLevel::Error, "Cannot start: run Activate & Scan successfully first.",
                       "Press Activate & Scan and wait for the detected volumes.", ""});
        return;
    }
    if (!_pass_configuration_gate("start", true)) return;
    _engine->start();
    // The flags follow start(), so an exception from it leaves the window idle. Engine events
    // cannot slip in between, because the hooks post them to this thread, which is busy here until
    // the method returns.
    _service_running = true;
    // Clears what a previous run or the scan left behind, so the dashboard starts with no
    // connection, copy, countdown or volume until the engine reports them.
    _connected = false;
    _syncing = false;
    _waiting_interval = false;
    _interval_minutes = 0;
    _wait_countdown->stop();
    _current_volume.clear();
    _scan_reached_station = false;
    _job.reset();
    _reset_progress_bars();
    _refresh_status_display();
    _set_controls_locked(true);
    _update_action_buttons();
    _append_console("[service] Sync service started.");
}

void MediaSyncApp::_on_stop_service() {
    if (!_service_running || _stopping) return;
    _clear_message();
    // Without an engine no stopped event would ever come, so the stop is completed on the spot.
    if (!_engine) return _finish_service_stop();
    // Must precede request_stop(): _handle_service_stopped ignores the engine's answer unless this
    // flag is set.
    _stopping = true;
    _refresh_status_display();
    _update_action_buttons();
    _engine->request_stop();
}

void MediaSyncApp::_handle_service_stopped() {
    // Finishing clears _stopping, so a repeated event, or one nobody asked for, changes nothing.
    if (_stopping) _finish_service_stop();
}

void MediaSyncApp::_finish_service_stop() {
    _stopping = false;
    // Only marks the close's loop to end; the rest of this method still runs before exec() returns
    // in _on_close, which therefore finds the service fully stopped.
    if (_stop_wait) _stop_wait->quit();
    _service_running = false;
    _connected = false;
    _syncing = false;
    _waiting_interval = false;
    _interval_minutes = 0;
    _wait_countdown->stop();
    _current_volume.clear();
    _scan_reached_station = false;
    _job.reset();
    _refresh_status_display();
    _set_controls_locked(false);
    _update_action_buttons();
    _append_console("[service] Sync service stopped.");
}

void MediaSyncApp::_on_manual_eject() {
    if (!_can_manual_eject()) return;
    // Dereferenced without a test, so _can_manual_eject has to refuse whenever no volume is
    // selected. The name is copied before the question, so the eject concerns the volume the
    // operator was asked about.
    const std::string volume = *_get_selected_volume_name();
    _clear_message();
    // The card may hold the only copy of a shoot: an eject before Tavrel has
    // copied it in this run is the operator's deliberate choice.
    if (_copied_volumes.count(volume) == 0 &&
        !_env.ui->ask_yes_no(
            this, QStringLiteral("Eject a card not copied"),
            QString::fromStdString(fmt::format("{} has not been copied. Eject anyway?", volume)))) {
        return;
    }
    // False leaves the folder in the entry unsaved: an eject works with the stored settings and
    // does not write the folder.
    if (!_pass_configuration_gate("eject", false)) return;
    _ejecting = true;
    _update_action_buttons();
    _append_console(fmt::format("[System] Ejecting remote disk '{}'...", volume));
    if (!_engine->run_manual_eject_async(volume)) {
        // The engine declined, so the flag is taken back; otherwise the window would go on showing
        // an eject that is not running.
        _ejecting = false;
        _update_action_buttons();
        _console_notice("Manual eject could not start. Wait until the current transfer finishes.",
                        "ERROR");
        _show_message({MessageLevel::Error, "Manual eject could not start.",
                       "Wait until the current transfer finishes, then eject again.", ""});
    }
}

void MediaSyncApp::_open_whatsapp_portal() {
    _clear_message();
    if (!_can_open_whatsapp_portal()) {
        _console_notice(PORTAL_UNAVAILABLE, "WARN");
        _show_message({MessageLevel::Warning, PORTAL_UNAVAILABLE, IMPORT_PROFILE_FIRST, ""});
        return;
    }
    // _active_runtime is read without a test; the check above has to guarantee that it holds a
    // profile.
    const std::string license_id = strip(_active_runtime->license_id);
    const std::string base_url = strip_url(_active_runtime->saas_api_url);
    const QString url = build_portal_url(base_url, license_id);
    if (!_env.ui->open_url(QUrl(url))) {
        // Saying "opened" when nothing opened would leave the operator
        // waiting for a page that never comes.
        _console_notice(fmt::format("No web browser took the notification portal address. Open "
                                    "it by hand: {}",
                                    url.toStdString()),
                        "WARN");
        _show_message(portal_not_opened_message(url.toStdString()));
        return;
    }
    _append_console(
        fmt::format("[System] WhatsApp notification portal opened for {}.", license_id));
}

void MediaSyncApp::_set_controls_locked(bool locked) {
    // With no profiles the dropdown holds only its placeholder and stays disabled even after
    // unlocking.
    profile_combo->setEnabled(!locked && !_profile_map.empty());
    btn_manage_profiles->setEnabled(!locked);
    entry_local_folder->setEnabled(!locked);
    // A folder chosen while the service runs could not be applied.
    btn_browse->setEnabled(!locked);
    // The running service copies to the destinations it started with.
    btn_add_destination->setEnabled(!locked);
    btn_remove_destination->setEnabled(!locked && list_destinations->count() > 0);
    // Locking disables Activate, but unlocking does not enable it again, since that depends on
    // more than the lock; start and stop both call _update_action_buttons next.
    if (locked) btn_activate->setEnabled(false);
}

void MediaSyncApp::_on_close() {
    if (!_service_running) return;
    _on_stop_service();
    // Two cases must not wait: a stop completed at once has no event left to end the loop, and a
    // second close during the wait would nest another loop and overwrite the pointer to the first.
    // A stop already under way is simply waited for.
    if (!_stopping || _stop_wait) return;
    // The stop takes moments; the window keeps drawing its stopping state
    // and the engine's last lines meanwhile.
    QEventLoop wait;
    // The loop lives on this stack frame, so the pointer is valid only during exec() and is
    // cleared right after. The stopped event is delivered through the event queue of this thread,
    // so it cannot arrive before the loop runs.
    _stop_wait = &wait;
    wait.exec();
    _stop_wait = nullptr;
}

bool MediaSyncApp::_confirm_close_while_copying() {
    // A stop under way ends the copy anyway.
    if (_closing_without_question || !_service_running || _stopping ||
        !(_syncing || _engine_transfer_active())) {
        return true;
    }
    const std::string volume = _current_volume.empty() ? "A card" : _current_volume;
    return _env.ui->ask_yes_no(
        this, QStringLiteral("A card is being copied"),
        QString::fromStdString(fmt::format(
            "{} is being copied. Closing stops the copy; the card is not ejected and is copied "
            "again at the next start.\n\nClose Tavrel anyway?",
            volume)));
}

void MediaSyncApp::_on_termination_request() {
    _append_console("[System] Termination requested; stopping the service and closing.");
    // Set before close(), because _confirm_close_while_copying reads it to skip the question.
    _closing_without_question = true;
    close();
}

}  // namespace tavrel::app
