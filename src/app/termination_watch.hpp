#pragma once

// Ctrl-C or SIGTERM to the window's process stops the service and closes the
// window the way its close does, instead of killing a copy mid-file.

class QObject;

namespace tavrel::app {

class MediaSyncApp;

// Watches for the termination signals for as long as `window` lives.
void watch_termination_signals(MediaSyncApp& window);

}  // namespace tavrel::app
