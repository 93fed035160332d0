// The dashboard's picture of the engine: engine events, the status line, the
// progress bars, the detected volumes and the enabling of the action buttons.

#include <fmt/format.h>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/media_sync_app.hpp"
#include "app/text_utils.hpp"
#include "app/theme.hpp"
#include "core/sync_engine.hpp"

namespace tavrel::app {

namespace {

constexpr std::string_view VOLUMES_PREFIX = "/Volumes/";

// Maps a percentage onto the bars' integer scale, so 50 percent lands at half of
// PROGRESS_BAR_STEPS. The clamp works on the double before the cast, so values below 0 or above
// 100 stop at the ends of the bar.
int bar_steps(double percent) {
    const double steps = std::round(percent / 100.0 * PROGRESS_BAR_STEPS);
    return static_cast<int>(std::clamp(steps, 0.0, static_cast<double>(PROGRESS_BAR_STEPS)));
}

void replace_text(QPlainTextEdit* box, const QString& text) { box->setPlainText(text); }

// Rounds up to whole seconds, so a countdown reads 0:00 only once nothing is left; a negative
// remainder counts as zero. For 61.2 seconds the ceiling is 62, which prints as 1:02. Minutes are
// not folded into hours, so 3600 seconds print as 60:00.
std::string minutes_and_seconds(double seconds) {
    const auto whole = static_cast<long long>(std::max(0.0, std::ceil(seconds)));
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

}  // namespace

void MediaSyncApp::_console_notice(const std::string& message, const std::string& level) {
    _append_console(fmt::format("[{}] {}", level, message));
}

// --- Volume names -----------------------------------------------------------

std::string MediaSyncApp::_volume_display_to_name(const std::string& path) {
    // Cuts a mount path down to the volume's name: /Volumes/CARD_A/DCIM/ loses its last slash,
    // then the prefix, then everything from the next slash on, which leaves CARD_A. Backslashes
    // become slashes first, so both spellings take the same route. A bare name has no prefix to
    // lose and passes through.
    std::string text = strip(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text.rfind(VOLUMES_PREFIX, 0) != 0) return text;
    const std::string rest = text.substr(VOLUMES_PREFIX.size());
    // With no further slash, find returns npos and substr takes the whole rest.
    return rest.substr(0, rest.find('/'));
}

// Keeps the first occurrence of each name in input order: /Volumes/A, B, A/ gives A, B. A missing
// list gives the same empty result as an empty one.
std::vector<std::string> MediaSyncApp::_normalize_volume_names(
    const std::optional<std::vector<std::string>>& volumes) {
    std::vector<std::string> names;
    if (!volumes) return names;
    for (const auto& entry : *volumes) {
        std::string name = _volume_display_to_name(entry);
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(std::move(name));
    }
    return names;
}

// Rebuilds _available_volumes and the drop-down together, because _get_selected_volume_name checks
// the shown text against that list. The argument must not be _available_volumes itself, which is
// emptied before the input is read. The rebuild ends on the first entry, so a caller that wants to
// keep the user's choice has to read it beforehand and set it again.
void MediaSyncApp::_update_volume_selector(const std::vector<std::string>& volume_paths) {
    _available_volumes.clear();
    for (const auto& entry : volume_paths) {
        if (!strip(entry).empty()) _available_volumes.push_back(_volume_display_to_name(entry));
    }
    volume_combo->clear();
    if (_available_volumes.empty()) {
        volume_combo->addItem(VOLUME_PLACEHOLDER);
    } else {
        for (const auto& name : _available_volumes) {
            volume_combo->addItem(QString::fromStdString(name));
        }
    }
    volume_combo->setCurrentIndex(0);
}

// The shown text counts as a choice only if it is not the placeholder and is found in
// _available_volumes. Anything else gives nullopt, which keeps Eject disabled through
// _can_manual_eject.
std::optional<std::string> MediaSyncApp::_get_selected_volume_name() const {
    const std::string shown = strip(volume_combo->currentText().toStdString());
    if (shown.empty() || shown == VOLUME_PLACEHOLDER) return std::nullopt;
    if (std::find(_available_volumes.begin(), _available_volumes.end(), shown) ==
        _available_volumes.end()) {
        return std::nullopt;
    }
    return shown;
}

// Changes only the text box; the selector and _available_volumes stay as they are. Paths and bare
// names are both accepted, since normalising a bare name leaves it as it is.
void MediaSyncApp::_show_detected_volumes(const std::vector<std::string>& volume_names) {
    const auto names = _normalize_volume_names(volume_names);
    replace_text(activation_status,
                 names.empty() ? QString(NO_DISK_TEXT) : QString::fromStdString(join(names, "\n")));
}

// --- Rules ------------------------------------------------------------------

bool MediaSyncApp::_can_open_whatsapp_portal() const {
    if (_profile_map.empty() || !_active_runtime) return false;
    return !strip(_active_runtime->license_id).empty() &&
           !strip_url(_active_runtime->saas_api_url).empty();
}

bool MediaSyncApp::_can_manual_eject() const {
    if (_profile_map.empty() || !_get_selected_volume_name()) return false;
    // _service_running is not tested, so a disk can be ejected while the service waits between
    // scans. The engine is asked as well as the flags, because its events reach the window through
    // a queue and the flags can lag behind it.
    if (_syncing || _activating || _ejecting || _stopping) return false;
    return !_engine_transfer_active();
}

// Derives the buttons from the current flags, profiles, runtime and selected volume, and stores
// nothing, so it has to run after a change to any of these. Start additionally needs a successful
// activation; Stop goes dark once a stop is under way.
void MediaSyncApp::_update_action_buttons() {
    const bool has_profiles = !_profile_map.empty();
    const bool idle = !_service_running && !_activating;
    btn_activate->setEnabled(idle && has_profiles);
    btn_start->setEnabled(idle && has_profiles && _activated);
    btn_stop->setEnabled(_service_running && !_stopping);
    btn_whatsapp_portal->setEnabled(_can_open_whatsapp_portal());
    btn_eject->setEnabled(_can_manual_eject());
}

void MediaSyncApp::_refresh_status_display() {
    struct Row {
        std::string status;
        const char* color;
        const char* remote;
    };
    // The first matching case wins, so the order is a ranking: activating and stopping hide
    // everything else, and syncing goes before waiting. The initial row stands for a running
    // service that is neither connected, copying nor waiting.
    Row row{"Status: Scanning", STATUS_COLORS.scanning, "Remote: Connecting..."};
    if (_activating) {
        row = {"Status: Activating", STATUS_COLORS.scanning, "Remote: Connecting..."};
    } else if (_stopping) {
        row = {"Status: Stopping", STATUS_COLORS.scanning, "Remote: Disconnecting..."};
    } else if (!_service_running) {
        // After a successful Activate & Scan the station has just answered.
        row = {"Status: Idle", STATUS_COLORS.idle,
               _scan_reached_station ? "Remote: Connected" : "Remote: Disconnected"};
    } else if (_syncing) {
        row = {"Status: Syncing", STATUS_COLORS.syncing, "Remote: Connected"};
    } else if (_waiting_interval) {
        row = {fmt::format("Status: Waiting ({}m)", _interval_minutes), STATUS_COLORS.idle,
               "Remote: No active disk"};
    } else if (_connected) {
        row = {"Status: Scanning", STATUS_COLORS.scanning, "Remote: Connected"};
    }
    lbl_status->setText(QString::fromStdString(row.status));
    _refresh_job_detail();
    set_text_color(status_dot, row.color);
    lbl_connection->setText(row.remote);
}

// Shows the copy figures while a job runs, the countdown while the service waits, and otherwise
// hides the line. Besides _refresh_status_display, the one-second _wait_countdown timer calls it,
// which is what makes the countdown move.
void MediaSyncApp::_refresh_job_detail() {
    if (_service_running && _syncing && _job) {
        lbl_job_detail->setText(QString::fromStdString(job_progress_line(*_job, _job_speed)));
        lbl_job_detail->show();
        return;
    }
    if (_service_running && _waiting_interval && !_activating) {
        // Worked out from the start time on each call, so late or skipped timer ticks add no
        // error. With a 5 minute interval and 61.5 seconds gone, 238.5 seconds are left, shown as
        // 3:59.
        const double left = _interval_minutes * 60.0 - (_env.monotonic_clock() - _wait_started_at);
        lbl_job_detail->setText(QString::fromStdString(
            fmt::format("Next drive scan in {}", minutes_and_seconds(left))));
        lbl_job_detail->show();
        return;
    }
    lbl_job_detail->clear();
    lbl_job_detail->hide();
}

void MediaSyncApp::_reset_progress_bars() {
    bar_file->setValue(0);
    bar_total->setValue(0);
    lbl_file_pct->setText(QStringLiteral("Current File: 0%"));
    lbl_total_pct->setText(QStringLiteral("Total Job: 0%"));
}

// --- Engine events ----------------------------------------------------------

void MediaSyncApp::_handle_log(const std::string& message) { _append_console(message); }

std::string MediaSyncApp::_station_host() const {
    return _active_runtime ? strip(_active_runtime->remote_ip) : std::string();
}

void MediaSyncApp::_handle_volumes_listed(const VolumesListed& listed) {
    // The service's own listing: the box and the selector follow it, so that
    // they keep showing the volumes while they are copied.
    const auto selected = _get_selected_volume_name();
    _show_detected_volumes(listed.volumes);
    _update_volume_selector(listed.volumes);
    // The choice was read before the rebuild, which resets the selector to its first entry.
    // findText returns -1 when the volume is gone, and the first entry then stays selected.
    if (selected) {
        const int index = volume_combo->findText(QString::fromStdString(*selected));
        if (index >= 0) volume_combo->setCurrentIndex(index);
    }
    // A cycle without cards leaves no bars of an earlier card standing.
    if (listed.volumes.empty()) _reset_progress_bars();
    // Runs after the choice is restored, because the Eject button depends on the selected volume.
    _update_action_buttons();
}

void MediaSyncApp::_handle_card_started(const CardStarted& started) {
    // A new job: the bars and the speed of the previous card mean nothing
    // for it.
    _current_volume = started.volume;
    _reset_progress_bars();
    // The new job starts with zeroed figures, and the speed stays empty until a progress event
    // sets it.
    _job = JobProgress{started.volume, {}, 0, 0, 0, 0};
    _job_speed.reset();
    _refresh_status_display();
}

void MediaSyncApp::_handle_card_progress(const CardProgress& progress) {
    // A late event of a card that has ended changes nothing.
    if (progress.job.volume != _current_volume) return;
    // Only the detail line needs a refresh: progress changes none of the flags behind the status
    // row or the buttons.
    _job = progress.job;
    _job_speed = progress.bytes_per_second;
    _refresh_job_detail();
}

// Translates the engine's phases into the window's flags. The two arguments of _enter_cycle_phase
// are connected and syncing, so Connecting passes false for both and shows up as scanning with the
// remote still connecting.
void MediaSyncApp::_handle_service_state(const ServiceState& state) {
    switch (state.phase) {
        case ServicePhase::Connecting:
            return _enter_cycle_phase(false, false);
        case ServicePhase::Scanning:
            return _enter_cycle_phase(true, false);
        case ServicePhase::Copying:
            return _enter_cycle_phase(true, true);
        case ServicePhase::Waiting:
            return _enter_waiting(state.wait_minutes);
        case ServicePhase::Stopping:
            // A stop the window did not ask for (the window's own shows at
            // the click).
            if (_service_running && !_stopping) {
                _stopping = true;
                _refresh_status_display();
                _update_action_buttons();
            }
            return;
        case ServicePhase::Stopped:
            return _handle_service_stopped();
    }
}

void MediaSyncApp::_enter_cycle_phase(bool connected, bool syncing) {
    // Waiting has to end first: its flag ranks above _connected in _refresh_status_display, so a
    // new scan would otherwise still read as waiting.
    _leave_waiting();
    _connected = connected;
    _syncing = syncing;
    _refresh_status_display();
    _update_action_buttons();
}

void MediaSyncApp::_handle_service_problem(const ServiceProblem& problem) {
    _show_message(service_problem_message(problem, _station_host()));
}

// The bar gets the rounded and clamped step, the label the percentage itself with one decimal:
// 42.37 reads as 42.4%.
void MediaSyncApp::_handle_file_progress(double percent) {
    bar_file->setValue(bar_steps(percent));
    lbl_file_pct->setText(QString::fromStdString(fmt::format("Current File: {:.1f}%", percent)));
}

void MediaSyncApp::_handle_total_progress(double percent) {
    bar_total->setValue(bar_steps(percent));
    lbl_total_pct->setText(QString::fromStdString(fmt::format("Total Job: {:.1f}%", percent)));
}

void MediaSyncApp::_handle_activation_complete(const ActivationResult& result) {
    // Cleared before anything is redrawn, because _activating overrides the other states in the
    // status row and blocks Activate, Start and Eject.
    _activating = false;
    if (result.success) {
        _activated = true;
        // Lets the idle row say that the remote is connected, although no service is running yet.
        _scan_reached_station = true;
        const auto names = _normalize_volume_names(result.volumes);
        if (names.empty()) {
            _append_console("[System] Connection successful. No external camera drives detected.");
        } else {
            _append_console(fmt::format("[System] Connection successful. Detected volumes: [{}]",
                                        join(names, ", ")));
        }
        _show_detected_volumes(names);
        _update_volume_selector(result.volumes);
    } else {
        _activated = false;
        _scan_reached_station = false;
        _append_console(fmt::format("[System] Connection failed: {}", result.error));
        _show_message(connection_failure_message(_station_host(), result.error));
        // Empty lists clear the text box and the selector, so volumes from an earlier scan cannot
        // be chosen for ejecting after a failed one.
        _show_detected_volumes({});
        _update_volume_selector({});
    }
    _update_action_buttons();
    _refresh_status_display();
}

// Tells three outcomes apart: disks ejected, success with nothing to eject, and failure. Only the
// first and last go on to _apply_eject_result, since the middle one leaves the lists as they were.
void MediaSyncApp::_handle_eject_complete(const EjectResult& result) {
    _ejecting = false;
    const char* prefix = result.automatic ? "[System] Auto-eject" : "[System] Manual eject";
    if (result.success && !result.ejected.empty()) {
        _append_console(fmt::format("{} completed: {}", prefix, join(result.ejected, ", ")));
        _apply_eject_result(result);
    } else if (result.success) {
        _append_console("[System] Eject finished: no disk was ejected.");
    } else {
        // The console line collects all that is known. With the error "Busy." and B failed, a
        // manual eject reads: [System] Manual eject failed: Busy. Failed: B.
        std::string detail = result.error.empty() ? "Unknown error." : result.error;
        if (!result.ejected.empty()) {
            detail += fmt::format(" Ejected: {}.", join(result.ejected, ", "));
        }
        if (!result.failed.empty())
            detail += fmt::format(" Failed: {}.", join(result.failed, ", "));
        _append_console(fmt::format("{} failed: {}", prefix, detail));
        _show_message(eject_failure_message(result.failed, result.error, result.automatic));
        _apply_eject_result(result);
    }
    _update_action_buttons();
}

void MediaSyncApp::_apply_eject_result(const EjectResult& result) {
    if (result.success && !result.ejected.empty()) {
        // Collected in a list of its own, because _update_volume_selector empties
        // _available_volumes before it reads its argument.
        std::vector<std::string> remaining;
        for (const auto& name : _available_volumes) {
            if (std::find(result.ejected.begin(), result.ejected.end(), name) ==
                result.ejected.end()) {
                remaining.push_back(name);
            }
        }
        _update_volume_selector(remaining);
        _show_detected_volumes(remaining);
    } else if (!result.failed.empty()) {
        _show_detected_volumes(_available_volumes);
    }
}

// Ends a cycle: sets the flags, the start time and the interval before the refresh calls, which
// compute the countdown and the buttons from them. Clearing _current_volume also makes
// _handle_card_progress drop late events of the last card.
void MediaSyncApp::_enter_waiting(int minutes) {
    _waiting_interval = true;
    // At least one minute, so an interval of 0 or less is shown and counted down as 1.
    _interval_minutes = std::max(1, minutes);
    _wait_started_at = _env.monotonic_clock();
    _syncing = false;
    _connected = false;
    _current_volume.clear();
    // The volumes left on the station (those that failed) stay listed, so
    // that the operator can still eject one by hand during the wait.
    _show_detected_volumes(_available_volumes);
    _job.reset();
    _wait_countdown->start();
    _finish_cycle_summary();
    _refresh_status_display();
    _update_action_buttons();
    _append_console(
        fmt::format("[service] Waiting {} minute(s) for the next drive scan.", _interval_minutes));
}

void MediaSyncApp::_leave_waiting() {
    // Makes the call harmless outside a wait, so _enter_cycle_phase can call it on every phase
    // change.
    if (!_waiting_interval) return;
    _waiting_interval = false;
    _interval_minutes = 0;
    _wait_countdown->stop();
}

}  // namespace tavrel::app
