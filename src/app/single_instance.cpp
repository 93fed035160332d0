/*
 * Turns one attempt at the lock into a yes or no for starting the window. An empty failure reason
 * after a failed attempt is read as another holder, which ends in a message box and false; a
 * reason with text goes to the caller through `problem`, and the start goes on without the lock.
 */
#include "app/single_instance.hpp"

#include <QString>
#include <string>

#include "app/ui_services.hpp"
#include "core/platform/platform.hpp"

namespace tavrel::app {

bool claim_single_instance(InstanceLock& lock, UiServices& ui,
                           std::optional<OperatorMessage>* problem) {
    if (lock.try_lock()) return true;
    // UTF-8 bytes, whatever the platform's narrow encoding, because the message below decodes them
    // with fromUtf8.
    const auto folder = lock.path().parent_path().u8string();
    if (const std::string reason = lock.failure_reason(); !reason.empty()) {
        // In the other outcomes `problem` keeps what the caller put there.
        if (problem) {
            *problem = OperatorMessage{
                MessageLevel::Error,
                "Tavrel cannot write in its application folder, so settings and imported "
                "profiles are not saved.",
                "Make the folder writable (or start Tavrel from a writable place) and start it "
                "again.",
                reason + ": " + platform::path_to_utf8(lock.path())};
        }
        return true;
    }
    ui.show_error(nullptr, ALREADY_RUNNING_TITLE,
                  QStringLiteral("Tavrel is already running for the application folder\n%1\n\n"
                                 "Use the open Tavrel window, or stop \"tavrel-cli sync\", "
                                 "before starting it again.")
                      .arg(QString::fromUtf8(reinterpret_cast<const char*>(folder.data()),
                                             static_cast<qsizetype>(folder.size()))));
    return false;
}

}  // namespace tavrel::app
