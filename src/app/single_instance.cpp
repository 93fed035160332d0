#include "app/single_instance.hpp"

#include <QString>

#include "app/ui_services.hpp"

namespace tavrel::app {

bool claim_single_instance(InstanceLock& lock, UiServices& ui) {
    if (lock.try_lock()) return true;
    const auto folder = lock.path().parent_path().u8string();
    ui.show_error(nullptr, ALREADY_RUNNING_TITLE,
                  QStringLiteral("Tavrel is already running for the application folder\n%1\n\n"
                                 "Use the open Tavrel window, or stop \"tavrel-cli sync\", "
                                 "before starting it again.")
                      .arg(QString::fromUtf8(reinterpret_cast<const char*>(folder.data()),
                                             static_cast<qsizetype>(folder.size()))));
    return false;
}

}  // namespace tavrel::app
