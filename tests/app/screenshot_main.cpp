// Renders the main window (idle, syncing with progress, developer console
// shown) and the profile manager to PNG files, so that anyone can look at
// them without a display:
//   tavrel-screenshot [OUTPUT_DIR]      (default: build/screenshots)
// It works in a private home and application directory and drives the window
// the way the engine's events would.

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/theme.hpp"
#include "app_probe.hpp"
#include "core/card_history.hpp"
#include "core/config_manager.hpp"
#include "core/job_figures.hpp"
#include "core/sync_engine.hpp"
#include "sample_profiles.hpp"

namespace {

using tavrel::ActivationResult;
using tavrel::app::AppProbe;

// Puts a window into a chosen state, draws it and writes the picture, state after state. main()
// first points the home and application folders at a temporary directory and installs two
// projects, which has to happen before the first window is built. Each block then makes a fresh
// AppProbe, sets flags and calls handlers directly on the GUI thread, so no engine takes part, and
// hands the widget to save(). Windows given the shared environment read the time from one variable
// in main(), and the results of save() decide the exit code.
bool save(QWidget* widget, const QString& dir, const char* name) {
    // The widgets a redrawn list replaced go only when the event loop comes
    // round, which a picture taken at once does not wait for.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A label that wrapped onto more lines asks its layout for room, which a
    // second round gives it.
    QApplication::processEvents();
    QApplication::processEvents();
    const QString path = QDir(dir).filePath(QString::fromUtf8(name));
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Two projects as a production office would issue them, the first active.
void install_sample_projects(const std::filesystem::path& folder) {
    tavrel::app::SampleProfile harbor;
    harbor.profile_name = "Harbor Night Shoot";
    harbor.license_id = "HNS-2026-014";
    harbor.remote_ip = "192.168.1.40";
    harbor.check_interval_mins = 5;
    tavrel::app::SampleProfile desert = harbor;
    desert.profile_name = "Desert Unit B";
    desert.license_id = "DUB-2026-007";
    for (const auto& profile : {harbor, desert}) {
        tavrel::install_profile_from_file(tavrel::app::write_profile_file(folder, profile));
    }
    tavrel::set_active_profile("harbor_night_shoot");
    tavrel::save_local_target_folder("/Users/wrangler/Footage/Day 12");
}

// Acts out the end of a successful activation: the flag is set as if a request were pending, then
// the handler clears it and lists the two cards under their bare names.
void show_activated(AppProbe& window) {
    window._activating = true;
    window._handle_activation_complete(
        ActivationResult{true, {"/Volumes/A001_CARD", "/Volumes/B002_CARD"}, ""});
}

void show_syncing(AppProbe& window) {
    window._service_running = true;
    window._set_controls_locked(true);
    window._handle_log("[14:02:11] Connected to 192.168.1.40.");
    window._handle_card_started({"A001_CARD"});
    window.enter_phase(tavrel::ServicePhase::Copying);
    window._handle_log("[14:02:12] Transferring DCIM/100CANON/IMG_0412.JPG...");
    window._handle_file_progress(62.5);
    window._handle_total_progress(37.46);
}

// Sizes are given in GiB and cut to whole bytes, so 3.1 becomes 3328599654. A card counts as
// ejected unless it failed, which includes one with nothing new, and the folder is named here, not
// created. Reasons and the counts of skipped files or files stored beside are left to the caller.
tavrel::CardRecord card(const std::string& volume, tavrel::CardResult result, std::int64_t files,
                        double gib, std::int64_t start, std::int64_t seconds) {
    tavrel::CardRecord r;
    r.volume = volume;
    r.result = result;
    r.files_copied = files;
    r.bytes_copied = static_cast<std::int64_t>(gib * 1073741824.0);
    r.started_at = start;
    r.ended_at = start + seconds;
    r.ejected = result != tavrel::CardResult::Failed;
    r.local_folder = "/Users/wrangler/Footage/Day 12/" + volume;
    return r;
}

// A copy under way: the figures under the bars.
void show_copy_in_progress(AppProbe& window, double& clock) {
    window._service_running = true;
    window._set_controls_locked(true);
    window.enter_phase(tavrel::ServicePhase::Connecting);
    window._handle_volumes_listed({{"A001_CARD", "B002_CARD"}});
    window.enter_phase(tavrel::ServicePhase::Scanning);
    window._handle_card_started({"A001_CARD"});
    window.enter_phase(tavrel::ServicePhase::Copying);
    window._handle_file_progress(62.5);
    window._handle_total_progress(37.46);
    const std::int64_t gib = 1073741824;
    // The bytes done are 23.9 GiB plus 5 * 92 MiB, or 460 MiB, about 24.35 of 64 GiB. The product
    // 5 * 92 * 1048576 is worked out in int and fits as 482344960, but with 23 in place of 5 it
    // would overflow.
    const tavrel::JobProgress progress{"A001_CARD",
                                       "PRIVATE/M4ROOT/CLIP/C0041.MP4",
                                       81,
                                       214,
                                       static_cast<std::int64_t>(23.9 * gib) + 5 * 92 * 1048576,
                                       64 * gib};
    // The window reads this variable as its clock, which stood at 0 while the phases above were
    // entered. Moving it on before the progress arrives lets 505 s, or 8 min 25 s, pass without
    // waiting.
    clock = 505.0;
    window._handle_card_progress({progress, 92.0 * 1048576});
}

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin when QApplication is constructed, so the variable has to be set
    // before that. A value already set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir sandbox;
    qputenv("HOME", QDir(sandbox.path()).filePath("home").toUtf8());
    qputenv("TAVREL_APP_DIR", QDir(sandbox.path()).filePath("app").toUtf8());
    QDir(sandbox.path()).mkpath("home/Desktop");
    // Qt wants a private runtime folder (mode 0700, as QTemporaryDir makes
    // it) and warns on every start without one.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());

    QApplication application(argc, argv);
    tavrel::app::apply_theme(application);
    // Read after QApplication is built, which takes Qt's own options such as -platform out of argc
    // and argv, so the first argument left is the folder.
    const QString out_dir =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    QDir().mkpath(out_dir);
    install_sample_projects(std::filesystem::path(sandbox.path().toStdString()) / "issued");

    bool ok = true;
    double clock = 0.0;
    tavrel::app::AppEnvironment environment;
    // The lambda holds a reference, so a later change to clock is seen by a window already built,
    // and clock has to outlive those windows.
    environment.monotonic_clock = [&clock] { return clock; };
    {
        // Problems with the console hidden: the message area speaks.
        AppProbe window(environment);
        window.show();
        window._activating = true;
        window._handle_activation_complete(ActivationResult{
            false, {}, "SSH connection failed for wrangler@192.168.1.40: Connection timed out"});
        // &= on a bool does not stop early as && would, so a picture that cannot be written does
        // not keep the later ones from being tried.
        ok &= save(&window, out_dir, "main_error_unreachable.png");
        window._clear_message();
        window._show_message(tavrel::app::refusal_message(
            "Cannot start.", {"Local target folder is not writable: /Volumes/SHUTTLE_02/Day 12"}));
        ok &= save(&window, out_dir, "main_error_wrong_folder.png");
    }
    {
        AppProbe window(environment);
        window.show();
        show_activated(window);
        show_copy_in_progress(window, clock);
        ok &= save(&window, out_dir, "main_copy_progress.png");
    }
    {
        AppProbe window(environment);
        window.show();
        show_activated(window);
        window._service_running = true;
        window._set_controls_locked(true);
        window.enter_phase(tavrel::ServicePhase::Scanning);
        window._handle_card_finished(
            card("A001_CARD", tavrel::CardResult::Copied, 214, 64.0, 1765800000, 702));
        // Each card starts where the one before ended: 1765800000 + 702 = 1765800702, then + 4, +
        // 95 and + 433, 1234 s in all. They are handed over oldest first because the list puts the
        // latest on top.
        auto same = card("B002_CARD", tavrel::CardResult::NothingNew, 0, 0.0, 1765800702, 4);
        same.files_skipped = 188;
        window._handle_card_finished(same);
        auto failed = card("C003_CARD", tavrel::CardResult::Failed, 12, 3.1, 1765800706, 95);
        failed.reason = "No data from the capture station for 60 s.";
        failed.files_beside = 1;
        window._handle_card_finished(failed);
        auto kept = card("D004_CARD", tavrel::CardResult::Failed, 96, 41.5, 1765800801, 433);
        kept.reason =
            "Card D004_CARD kept on the station: destination /Volumes/SHUTTLE_02/Day 12 is not "
            "mounted.";
        window._handle_card_finished(kept);
        ok &= save(&window, out_dir, "main_card_list.png");
        window._handle_log("[14:16:02] Waiting 5 minute(s) before the next drive scan...");
        window.enter_phase(tavrel::ServicePhase::Waiting, 5);
        ok &= save(&window, out_dir, "main_cycle_summary.png");
    }
    {
        AppProbe window;
        window.show();
        show_activated(window);
        ok &= save(&window, out_dir, "main_idle.png");
        show_syncing(window);
        ok &= save(&window, out_dir, "main_syncing.png");
        window._toggle_developer_mode();
        window._handle_log("[14:02:19] Success: A001_CARD sync completed. Total size: 3.42 GB.");
        window._handle_log("[14:02:20] Safe eject completed for A001_CARD.");
        ok &= save(&window, out_dir, "main_console.png");
    }
    {
        AppProbe window;
        window.show();
        // The window is the dialog's parent and deletes it, so there is no delete here. show() is
        // used because exec() would wait for a user.
        auto* dialog = new tavrel::app::DialogProbe(&window);
        dialog->show();
        ok &= save(dialog, out_dir, "profile_manager.png");
        dialog->close();
    }
    return ok ? 0 : 1;
}
