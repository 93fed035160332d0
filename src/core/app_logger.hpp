#pragma once

// The diagnostics log: one UTF-8 file, tavrel.log on the operator's Desktop,
// fed by direct lines (append_log) and by named loggers. Both writers use the
// layout "{timestamp} [{level}] [{origin}] {message}".

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel {

inline constexpr const char* LOG_FILENAME = "tavrel.log";

enum class LogLevel { Debug, Info, Warning, Error, Critical };

std::filesystem::path get_desktop_dir();
std::filesystem::path get_log_file_path();
void append_log(std::string_view message, std::string_view source = "app",
                std::string_view level = "INFO");
std::filesystem::path setup_app_logging();

// A named logger of the process-wide facility ("tavrel", "sync_engine",
// "saas_client", ...). Records below the root threshold are dropped; records
// reach the log file (DEBUG and up) and standard output (INFO and up) once
// setup_app_logging has installed the handlers.
class Logger {
public:
    explicit Logger(std::string name);
    const std::string& name() const { return _name; }
    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view message) const { log(LogLevel::Debug, message); }
    void info(std::string_view message) const { log(LogLevel::Info, message); }
    void warning(std::string_view message) const { log(LogLevel::Warning, message); }
    void error(std::string_view message) const { log(LogLevel::Error, message); }
    void critical(std::string_view message) const { log(LogLevel::Critical, message); }

private:
    std::string _name;
};

const Logger& get_logger(std::string_view name);

}  // namespace tavrel
