#include "core/ssh/library.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <array>
#include <mutex>
#include <string>

#include "core/app_logger.hpp"

namespace tavrel::ssh {

namespace {

// The library logs much of its tracing at its warning level. OpenSSH also
// announces its other host keys (hostkeys-00@openssh.com) in a global request
// the library does not parse, and the library warns about it.
constexpr std::array<std::string_view, 4> HARMLESS_MESSAGES{
    "Invalid SSH_MSG_GLOBAL_REQUEST packet",
    "UNKNOWN SSH_MSG_GLOBAL_REQUEST",
    "Socket connection callback: ",
    "Socket exception callback: ",
};

// `buffer` already starts with "{function}: ".
void log_library_message(int priority, const char*, const char* buffer, void*) {
    const std::string_view message = buffer ? buffer : "";
    if (is_harmless_library_message(message)) return;
    const LogLevel level = priority <= SSH_LOG_WARN ? LogLevel::Warning : LogLevel::Debug;
    get_logger(SSH_LIBRARY_LOGGER).log(level, message);
}

}  // namespace

bool is_harmless_library_message(std::string_view message) {
    for (auto harmless : HARMLESS_MESSAGES)
        if (message.find(harmless) != std::string_view::npos) return true;
    return false;
}

void init_thread_logging() {
    static std::once_flag library_ready;
    std::call_once(library_ready, [] { ssh_init(); });
    ssh_set_log_level(SSH_LOG_WARN);
    ssh_set_log_callback(log_library_message);
}

}  // namespace tavrel::ssh
