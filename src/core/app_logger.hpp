#pragma once

// The diagnostics log: one UTF-8 file, tavrel.log on the operator's Desktop,
// fed by direct lines (append_log) and by named loggers. Both writers use the
// layout "{timestamp} [{level}] [{origin}] {message}".

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

inline constexpr const char* LOG_FILENAME = "tavrel.log";

// The logger that the SSH layer routes the SSH library's own messages to.
// Its records below WARNING are dropped.
inline constexpr const char* SSH_LIBRARY_LOGGER = "libssh";

enum class LogLevel { Debug, Info, Warning, Error, Critical };

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
std::string_view level_name(LogLevel level);

// The Desktop under `home`: the shell's answer when it names an existing
// directory, else the first existing of <home>/Desktop, <home>/OneDrive/Desktop,
// <home>/OneDrive - Personal/Desktop, else <home>/Desktop, created.
std::filesystem::path desktop_dir_for(const std::filesystem::path& home,
                                      const std::optional<std::filesystem::path>& shell_desktop);

std::filesystem::path get_desktop_dir();
// Resolved on first use and kept for the life of the process.
std::filesystem::path get_log_file_path();
// Opens, appends one line and closes the file. Errors reach the caller.
void append_log(std::string_view message, std::string_view source = "app",
                std::string_view level = "INFO");

// Where INFO and higher records go besides the file. The window (and any
// program without a terminal) uses Stdout as described for the application;
// tavrel-cli keeps its standard output for its own answers.
enum class ConsoleOutput { Stdout, None };

// Installs the handlers and the uncaught-exception hook once, writes the
// session banner on every call, and returns the log file path.
std::filesystem::path setup_app_logging(ConsoleOutput console = ConsoleOutput::Stdout);

// A named logger of the process-wide facility ("tavrel", "sync_engine",
// "saas_client", ...). Records below the logger's threshold (its own, else
// the root's) are dropped; records reach the log file (DEBUG and up) and
// standard output (INFO and up) once setup_app_logging has installed the
// handlers. Before that, WARNING and up go to standard error.
class Logger {
public:
    explicit Logger(std::string name);
    const std::string& name() const { return _name; }
    void log(LogLevel level, std::string_view message) const;
    // The record is followed, on lines without a prefix, by the exception's
    // type and message.
    void log_exception(LogLevel level, std::string_view message, std::exception_ptr error) const;
    void debug(std::string_view message) const { log(LogLevel::Debug, message); }
    void info(std::string_view message) const { log(LogLevel::Info, message); }
    void warning(std::string_view message) const { log(LogLevel::Warning, message); }
    void error(std::string_view message) const { log(LogLevel::Error, message); }
    void critical(std::string_view message) const { log(LogLevel::Critical, message); }
    bool is_enabled_for(LogLevel level) const;

private:
    std::string _name;
};

const Logger& get_logger(std::string_view name);

// A threshold of a single logger, overriding the root's.
void set_logger_threshold(std::string_view name, LogLevel level);

// The exception's type, qualified ("tavrel::ValueError"), or unqualified
// ("ValueError"), and its message.
std::string exception_type_name(std::exception_ptr error, bool qualified = true);
std::string exception_message(std::exception_ptr error);

namespace detail {
// Forgets the resolved path, closes the handlers and removes the hook, so
// that a test can resolve the log path again under another home folder.
void reset_app_logging_for_tests();
}  // namespace detail

}  // namespace tavrel
