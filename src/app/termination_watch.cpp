/*
 * Brings termination signals into Qt's event loop through a file descriptor, so that the window is
 * asked to end from ordinary code, not from a signal handler.
 */
#include "app/termination_watch.hpp"

#include <QSocketNotifier>

#include "app/media_sync_app.hpp"
#include "core/platform/termination_signals.hpp"

namespace tavrel::app {

void watch_termination_signals(MediaSyncApp& window) {
    const int fd = platform::termination_signal_fd();
    // Without a descriptor nothing is watched.
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [fd, &window] {
        // Drained first, since the notifier fires again while the descriptor stays readable.
        platform::drain_termination_signals(fd);
        window.request_termination();
    });
}

}  // namespace tavrel::app
