#pragma once

// Process- and thread-wide set-up of the SSH library.

#include <string_view>

namespace tavrel::ssh {

// Sends the SSH library's warnings raised on the calling thread to the
// diagnostics log (logger SSH_LIBRARY_LOGGER, WARNING and up). The library
// keeps its log hook per thread: call this at the start of every thread that
// uses the SSH layer. The layer's constructors call it as well.
void init_thread_logging();

// Library warnings that say nothing useful to whoever reads the log, such as
// OpenSSH's host-key announcement that the library does not understand.
bool is_harmless_library_message(std::string_view message);

}  // namespace tavrel::ssh
