// Tavrel's desktop program: sets up the diagnostics log, makes sure it is the
// only one on its application directory, and runs the main window.

#include <fmt/format.h>
#include <QApplication>

#include "app/media_sync_app.hpp"
#include "app/single_instance.hpp"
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

    const auto log_path = tavrel::setup_app_logging();
    tavrel::get_logger("main").info(fmt::format("Tavrel UI starting ({})", log_path.string()));

    tavrel::app::DesktopUiServices desktop;
    try {
        tavrel::check_startup_settings();
    } catch (const tavrel::ValueError& error) {
        desktop.show_error(nullptr, QStringLiteral("Tavrel cannot start"),
                           QString::fromUtf8(error.what()));
        return 1;
    }
    tavrel::InstanceLock lock(tavrel::get_app_dir());
    if (!tavrel::app::claim_single_instance(lock, desktop)) return 1;

    tavrel::app::MediaSyncApp window;
    window.show();
    return application.exec();
}
