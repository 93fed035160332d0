// Tavrel's desktop program: sets up the diagnostics log, makes sure it is the
// only one on its application directory, and runs the main window.

#include <fmt/format.h>
#include <QApplication>
#include <cstring>
#include <iostream>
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
#include "core/platform/platform.hpp"
#include "core/program_version.hpp"

namespace {

constexpr const char* HELP_TEXT =
    "usage: tavrel [--version] [--help]\n"
    "\n"
    "Opens Tavrel's window: copies camera volumes from the capture station of\n"
    "the active project profile into the local sync folder.\n"
    "\n"
    "  --version  print the program's version and exit\n"
    "  --help     print this help and exit\n"
    "\n"
    "Qt's own options (for example -platform offscreen) are accepted too.\n"
    "tavrel-cli --help lists the same work without a window.\n";

// --version and --help answer without a window, and so without a display.
// Returns the exit status when the program should end here.
std::optional<int> answer_informational_option(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << tavrel::program_version_line() << '\n';
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << HELP_TEXT;
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = answer_informational_option(argc, argv)) return *status;
    // Qt takes its own options out of the arguments; anything left is not
    // one of ours either.
    QApplication application(argc, argv);
    if (argc > 1) {
        std::cerr << "tavrel: unknown argument '" << argv[1] << "'\n" << HELP_TEXT;
        return 2;
    }
    tavrel::app::apply_theme(application);

    // Without a writable Desktop the window still runs and says so; a copy
    // matters more than its diagnostics.
    std::optional<tavrel::app::OperatorMessage> log_problem;
    try {
        const auto log_path = tavrel::setup_app_logging();
        tavrel::get_logger("main").info(
            fmt::format("Tavrel UI starting ({})", tavrel::platform::path_to_utf8(log_path)));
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
