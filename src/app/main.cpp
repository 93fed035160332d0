// Tavrel's desktop program: sets up the diagnostics log, makes sure it is the
// only one on its application directory, and runs the main window.

#include <fmt/format.h>
#include <QApplication>
#include <optional>

#include "app/media_sync_app.hpp"
#include "app/single_instance.hpp"
#include "app/termination_watch.hpp"
#include "app/theme.hpp"
#include "app/ui_services.hpp"
#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/instance_lock.hpp"

int main(int argc, char** argv) {
    // Qt wants the arguments for its own options; the program reads none.
    QApplication application(argc, argv);
    tavrel::app::apply_theme(application);

    // Without a writable Desktop the window still runs and says so; a copy
    // matters more than its diagnostics.
    std::optional<tavrel::app::OperatorMessage> log_problem;
    try {
        const auto log_path = tavrel::setup_app_logging();
        tavrel::get_logger("main").info(fmt::format("Tavrel UI starting ({})", log_path.string()));
    } catch (const std::exception& error) {
        log_problem = tavrel::app::log_write_failure_message(error.what());
    }

    tavrel::app::DesktopUiServices desktop;
    try {
        tavrel::check_startup_settings();
    } catch (const tavrel::ValueError& error) {
        desktop.show_error(nullptr, QStringLiteral("Tavrel cannot start"),
                           QString::fromUtf8(error.what()));
        return 1;
    }
    tavrel::InstanceLock lock(tavrel::get_app_dir());
    std::optional<tavrel::app::OperatorMessage> lock_problem;
    if (!tavrel::app::claim_single_instance(lock, desktop, &lock_problem)) return 1;

    tavrel::app::MediaSyncApp window;
    tavrel::app::watch_termination_signals(window);
    for (const auto& problem : {log_problem, lock_problem}) {
        if (problem) window.show_startup_problem(*problem);
    }
    window.show();
    return application.exec();
}
