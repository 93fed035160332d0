/*
 * Writes the application log on the Desktop by two routes. append_log opens, writes and closes the
 * file for each line and throws when that fails, while Logger records pass a threshold check and
 * go through emit_record to a file kept open and, if chosen, to standard output. setup_app_logging
 * opens that second route and hooks uncaught exceptions; before it runs, records from Warning up
 * go to standard error. Both routes share one LoggingState, whose separate locks guard the path,
 * the direct writes, the handlers and the logger tables.
 */
#include "core/app_logger.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>

#include "core/platform/platform.hpp"

#if defined(__GNUG__) || defined(__clang__)
#include <cxxabi.h>
#define TAVREL_HAVE_CXXABI 1
#endif

namespace tavrel {

namespace fs = std::filesystem;

namespace {

// Holds until setup_app_logging lowers the root to Debug.
constexpr int ROOT_DEFAULT_THRESHOLD = static_cast<int>(LogLevel::Warning);

struct LoggingState {
    std::mutex path_lock;
    std::optional<fs::path> log_path;

    // Serializes append_log; the handlers below have their own lock so that
    // a slow direct line never holds up a record, and the other way round.
    std::mutex file_lock;

    // Guards the handler fields while records are written, so the file cannot be closed in the
    // middle of one.
    std::mutex handlers_lock;
    bool configured = false;
    std::FILE* file_handler = nullptr;
    bool stdout_handler = false;
    std::terminate_handler previous_terminate = nullptr;

    // Atomic because effective_threshold reads it after releasing loggers_lock.
    std::atomic<int> root_threshold{ROOT_DEFAULT_THRESHOLD};

    std::mutex loggers_lock;
    // Entries are never removed, not even by the test reset, so references from get_logger stay
    // valid.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    // Overrides by exact logger name; a name without an entry uses root_threshold.
    std::map<std::string, int, std::less<>> thresholds;
};

// The caller holds loggers_lock, or is still creating the state and has it to itself.
void apply_default_thresholds(LoggingState& s) {
    s.thresholds.clear();
    s.thresholds.emplace(SSH_LIBRARY_LOGGER, static_cast<int>(LogLevel::Warning));
}

// Never destroyed: engine threads may still log while static objects of the
// process are being torn down.
LoggingState& state() {
    // Initialisation of a local static runs once even when several threads arrive together.
    static LoggingState* s = [] {
        auto* created = new LoggingState;
        apply_default_thresholds(*created);
        return created;
    }();
    return *s;
}

std::string timestamp_now() {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::time(nullptr)));
}

// Keeps leading space; "done \n" becomes "done", and text of nothing but white space becomes
// empty.
std::string_view strip_trailing_space(std::string_view text) {
    size_t end = text.find_last_not_of(" \t\r\n\v\f");
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

std::string native_text(fs::path path) { return platform::path_to_utf8(path.make_preferred()); }

std::FILE* open_for_append(const fs::path& path) {
    // Not inherited: the ssh and rsync children must not hold the log open.
    std::FILE* file = platform::open_for_append(path);
    if (file == nullptr) {
        throw fs::filesystem_error("cannot open the log file", path,
                                   std::error_code(errno, std::generic_category()));
    }
    return file;
}

// Flushed after each record, so that text does not sit in the stream's buffer if the process then
// dies.
void write_through(std::FILE* file, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
}

std::string demangle(const char* name) {
#ifdef TAVREL_HAVE_CXXABI
    int status = 0;
    // The demangler allocates its result with malloc, so it must be released with free, not
    // delete.
    std::unique_ptr<char, decltype(&std::free)> plain(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    if (status == 0 && plain) return plain.get();
#endif
    // Without the demangler, or when it fails, the raw name is used less a leading keyword: "class
    // app::Error" gives "app::Error".
    std::string_view text(name);
    for (std::string_view prefix : {"class ", "struct "}) {
        if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    }
    return std::string(text);
}

// "std::filesystem::__cxx11::filesystem_error" -> "filesystem_error"; the
// scope operators inside template arguments are not scopes of the type.
std::string unqualified(const std::string& name) {
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<') ++depth;
        if (c == '>') --depth;
        // Only a "::" outside angle brackets moves the start. In "a::Box<b::C>" the first one sets
        // it to 3, the second lies at depth 1 and is passed over, and the result is "Box<b::C>".
        if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            start = i + 2;
            ++i;
        }
    }
    return name.substr(start);
}

// An entry for the exact name wins over the root, in either direction: the SSH library's logger
// stays at Warning while the root is at Debug.
int effective_threshold(std::string_view logger_name) {
    LoggingState& s = state();
    {
        std::lock_guard lock(s.loggers_lock);
        if (auto it = s.thresholds.find(logger_name); it != s.thresholds.end()) return it->second;
    }
    return s.root_threshold.load();
}

void emit_record(LogLevel level, std::string_view logger_name, std::string_view message,
                 std::optional<std::string> description) {
    // The text is built before the lock is taken, which keeps the lock short; two threads' records
    // may therefore land slightly out of time order.
    std::string line =
        fmt::format("{} [{}] [{}] {}", timestamp_now(), level_name(level), logger_name, message);
    if (description) {
        line += '\n';
        line += *description;
    }
    const std::string text = platform::as_text_lines(line);

    LoggingState& s = state();
    std::lock_guard lock(s.handlers_lock);
    if (!s.configured) {
        // No handlers yet: like a logging facility's last resort, problems
        // still reach a human on standard error.
        if (level >= LogLevel::Warning) write_through(stderr, text);
        return;
    }
    // The file takes every record that passed its logger's threshold; Debug records stop here and
    // do not reach standard output.
    if (s.file_handler != nullptr) write_through(s.file_handler, text);
    if (s.stdout_handler && level >= LogLevel::Info) write_through(stdout, text);
}

std::string describe(std::exception_ptr error) {
    return fmt::format("{}: {}", exception_type_name(error), exception_message(error));
}

// Terminate can also be called with no exception in flight, for instance when a joinable thread is
// destroyed; then nothing is logged. Otherwise the error is written by both routes, the record
// first, and a failure of either must not escape from a terminate handler.
[[noreturn]] void on_uncaught_exception() {
    std::terminate_handler previous = state().previous_terminate;
    if (std::exception_ptr error = std::current_exception()) {
        try {
            get_logger("tavrel").log_exception(LogLevel::Critical, "Uncaught exception", error);
            append_log(fmt::format("Uncaught exception: {}: {}", exception_type_name(error, false),
                                   exception_message(error)),
                       "runtime", "CRITICAL");
        } catch (...) {
            // The log is out of reach; the default report below still says it.
        }
    }
    if (previous != nullptr) previous();
    // Reached when there was no earlier handler or it returned; a terminate handler must not
    // return.
    std::abort();
}

}  // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Critical:
            return "CRITICAL";
    }
    // Reached only by a value cast from outside the enumeration.
    return "INFO";
}

// The shell's answer comes first, then the plain Desktop, then the OneDrive ones; the first
// existing directory wins. A path that cannot be examined counts as absent, because the error code
// overload does not throw.
fs::path desktop_dir_for(const fs::path& home, const std::optional<fs::path>& shell_desktop) {
    std::error_code ec;
    if (shell_desktop && fs::is_directory(*shell_desktop, ec)) return *shell_desktop;
    const fs::path candidates[] = {home / "Desktop", home / "OneDrive" / "Desktop",
                                   home / "OneDrive - Personal" / "Desktop"};
    for (const fs::path& candidate : candidates) {
        if (fs::is_directory(candidate, ec)) return candidate;
    }
    fs::path desktop = home / "Desktop";
    // A Desktop that cannot be made is reported when the log is first
    // written, where the caller can show it; the path is still the answer.
    fs::create_directories(desktop, ec);
    return desktop;
}

fs::path get_desktop_dir() {
    return desktop_dir_for(platform::home_dir(), platform::windows_desktop_dir());
}

fs::path get_log_file_path() {
    LoggingState& s = state();
    std::lock_guard lock(s.path_lock);
    // Resolved once and kept, so both routes stay on the same file even if the Desktop moves while
    // the process runs. If resolving throws, nothing is stored and the next call tries again.
    if (!s.log_path) s.log_path = (get_desktop_dir() / LOG_FILENAME).make_preferred();
    return *s.log_path;
}

// Needs no setup, and throws filesystem_error when the file cannot be opened or written, so
// callers must expect that.
void append_log(std::string_view message, std::string_view source, std::string_view level) {
    const std::string line = fmt::format("{} [{}] [{}] {}", timestamp_now(), level, source,
                                         strip_trailing_space(message));
    const std::string text = platform::as_text_lines(line);
    // Fetched before file_lock is taken, so the two locks are never held together.
    const fs::path path = get_log_file_path();

    LoggingState& s = state();
    std::lock_guard lock(s.file_lock);
    std::FILE* file = open_for_append(path);
    size_t written = std::fwrite(text.data(), 1, text.size(), file);
    int write_errno = errno;
    // Buffered text may be written out only here, so a failed close counts as a failed write.
    bool closed = std::fclose(file) == 0;
    if (written != text.size() || !closed) {
        throw fs::filesystem_error("cannot write the log file", path,
                                   std::error_code(write_errno, std::generic_category()));
    }
}

// A repeated call keeps the first call's handlers and ignores its own console choice, but still
// writes the session lines again.
fs::path setup_app_logging(ConsoleOutput console) {
    LoggingState& s = state();
    const fs::path path = get_log_file_path();
    s.root_threshold = static_cast<int>(LogLevel::Debug);
    {
        std::lock_guard lock(s.handlers_lock);
        if (!s.configured) {
            // Asked before the file is opened: in a process started without a
            // standard output the log file would otherwise take its place.
            bool has_stdout = console == ConsoleOutput::Stdout && platform::stdout_is_writable();
            // Opened before any handler field changes: if this throws, configured stays false, the
            // terminate handler is untouched and a later call can try again.
            s.file_handler = open_for_append(path);
            s.stdout_handler = has_stdout;
            // The earlier handler is kept so that on_uncaught_exception can pass on to it and the
            // test reset can restore it.
            s.previous_terminate = std::set_terminate(on_uncaught_exception);
            s.configured = true;
        }
    }
    // Replaces any threshold set earlier for this logger; without an entry it would follow the
    // root down to Debug.
    set_logger_threshold(SSH_LIBRARY_LOGGER, LogLevel::Warning);

    const std::string shown = native_text(path);
    append_log(std::string(72, '='), "session", "INFO");
    append_log("Tavrel session started. Log file: " + shown, "session", "INFO");
    // Must come after the block above has released handlers_lock, since emit_record takes it and a
    // std::mutex cannot be locked twice by one thread.
    get_logger("tavrel").info("Session started. Log file: " + shown);
    return path;
}

Logger::Logger(std::string name) : _name(std::move(name)) {}

// The threshold itself is enabled: at Warning, Warning passes and Info does not. It is looked up
// at each call, so a change also reaches loggers already handed out.
bool Logger::is_enabled_for(LogLevel level) const {
    return static_cast<int>(level) >= effective_threshold(_name);
}

void Logger::log(LogLevel level, std::string_view message) const {
    if (!is_enabled_for(level)) return;
    emit_record(level, _name, message, std::nullopt);
}

void Logger::log_exception(LogLevel level, std::string_view message,
                           std::exception_ptr error) const {
    if (!is_enabled_for(level)) return;
    // A null pointer logs the message alone; it must not reach describe, because rethrowing a null
    // exception_ptr is undefined.
    emit_record(level, _name, message,
                error ? std::optional<std::string>(describe(error)) : std::nullopt);
}

// The first request for a name creates its logger; later ones return the same object.
const Logger& get_logger(std::string_view name) {
    LoggingState& s = state();
    std::lock_guard lock(s.loggers_lock);
    auto it = s.loggers.find(name);
    if (it == s.loggers.end()) {
        it =
            s.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    }
    return *it->second;
}

void set_logger_threshold(std::string_view name, LogLevel level) {
    LoggingState& s = state();
    std::lock_guard lock(s.loggers_lock);
    s.thresholds.insert_or_assign(std::string(name), static_cast<int>(level));
}

// The error must not be null. Rethrowing is the way to reach the object behind the pointer, and
// typeid on the caught reference gives its real type, not std::exception.
std::string exception_type_name(std::exception_ptr error, bool qualified) {
    std::string name = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        name = demangle(typeid(e).name());
    } catch (...) {
#ifdef TAVREL_HAVE_CXXABI
        // Covers thrown values that are not std::exception: with this support "throw 42" is named
        // "int", elsewhere it stays "unknown exception".
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            name = demangle(type->name());
        }
#endif
    }
    return qualified ? name : unqualified(name);
}

std::string exception_message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Only std::exception carries a text, so other types give an empty message.
        return "";
    }
}

namespace detail {

// Takes the locks one after another, never nested. Loggers themselves survive; only thresholds,
// handlers and the path go back to their starting state.
void reset_app_logging_for_tests() {
    LoggingState& s = state();
    {
        std::lock_guard lock(s.path_lock);
        s.log_path.reset();
    }
    {
        std::lock_guard lock(s.handlers_lock);
        if (s.file_handler != nullptr) std::fclose(s.file_handler);
        s.file_handler = nullptr;
        s.stdout_handler = false;
        // Only when setup replaced the handler; otherwise previous_terminate is null and would
        // overwrite the one in force.
        if (s.configured) std::set_terminate(s.previous_terminate);
        s.previous_terminate = nullptr;
        s.configured = false;
    }
    {
        std::lock_guard lock(s.loggers_lock);
        apply_default_thresholds(s);
    }
    s.root_threshold = ROOT_DEFAULT_THRESHOLD;
}

}  // namespace detail

}  // namespace tavrel
