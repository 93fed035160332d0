// Alternate engine: each volume copied by the system's rsync, which reaches
// the station through the system ssh client (on Windows through sshlib_rsh),
// with retries, progress read from rsync's output and, on Windows, a fall-back
// to the SFTP transfer.

#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/platform.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/ssh/remote_address.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/engine_internal.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using namespace engine_detail;
using platform::Platform;

namespace {

constexpr std::string_view RSYNC_MISSING_TEXT =
    "Sync skipped: rsync is not installed or not on PATH.";
constexpr std::string_view SSH_MISSING_TEXT = "Sync skipped: ssh is not installed or not on PATH.";
constexpr std::string_view WINDOWS_SSHLIB_MISSING_TEXT =
    "Sync skipped: the SSH library is required on Windows for the rsync transport.";
constexpr std::string_view WINDOWS_TRANSPORT_TEXT =
    "Using rsync with the SSH-library transport (sshlib_rsh) on Windows.";

constexpr std::chrono::seconds READER_JOIN_LIMIT{2};
constexpr std::size_t STDERR_TAIL_LINES = 3;
constexpr std::size_t STDERR_TAIL_MAX_CHARS = 500;
constexpr std::string_view CONSOLE_ERROR_WORDS[] = {"permission denied", "authentication",
                                                    "connection", "error"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits of RSYNC_PROGRESS_PERCENT_RE's first match: the first "%" that
// has digits right before it.
std::optional<std::string_view> first_percent_digits(std::string_view line) {
    for (auto pos = line.find('%'); pos != std::string_view::npos; pos = line.find('%', pos + 1)) {
        std::size_t start = pos;
        while (start > 0 && is_digit(line[start - 1])) --start;
        if (start < pos) return line.substr(start, pos - start);
    }
    return std::nullopt;
}

std::string_view leading_digits(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    return text.substr(0, n);
}

// RSYNC_TO_CHK_RE: "to-chk=" followed by digits, "/" and digits.
std::optional<std::pair<double, double>> first_to_chk(std::string_view line) {
    constexpr std::string_view key = "to-chk=";
    for (auto pos = line.find(key); pos != std::string_view::npos; pos = line.find(key, pos + 1)) {
        const auto rest = line.substr(pos + key.size());
        const auto remaining = leading_digits(rest);
        if (remaining.empty() || rest.size() == remaining.size() || rest[remaining.size()] != '/') {
            continue;
        }
        const auto total = leading_digits(rest.substr(remaining.size() + 1));
        if (total.empty()) continue;
        return std::pair{std::strtod(std::string(remaining).c_str(), nullptr),
                         std::strtod(std::string(total).c_str(), nullptr)};
    }
    return std::nullopt;
}

// RSYNC_TOTAL_SIZE_RE: "total size is " followed by digits and commas.
std::optional<std::int64_t> first_total_size(std::string_view line) {
    constexpr std::string_view key = "total size is ";
    for (auto pos = line.find(key); pos != std::string_view::npos; pos = line.find(key, pos + 1)) {
        std::string digits;
        bool matched = false;
        for (char c : line.substr(pos + key.size())) {
            if (c == ',') {
                matched = true;
            } else if (is_digit(c)) {
                matched = true;
                digits += c;
            } else {
                break;
            }
        }
        if (!matched) continue;
        std::int64_t value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Commas alone, or a number beyond any disk: nothing usable.
        if (digits.empty() || error != std::errc()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// The console line for one line of rsync's output, by the first rule that
// fits: progress and trouble from the error stream, and the output stream's
// lines that are not indented (file names and the closing summary).
std::optional<std::string> rsync_console_line(const std::string& line, bool is_err) {
    if (!is_err) {
        if (line.front() == ' ') return std::nullopt;
        return line;
    }
    if (first_percent_digits(line)) return fmt::format("Rsync: {}", line);
    const std::string stripped = trimmed(line);
    const std::string lowered = lower_unicode(stripped);
    for (const auto word : CONSOLE_ERROR_WORDS) {
        if (lowered.find(word) != std::string::npos) return fmt::format("Rsync: {}", stripped);
    }
    return std::nullopt;
}

// The last `max_chars` characters of UTF-8 text, never cutting one.
std::string last_chars(const std::string& text, std::size_t max_chars) {
    std::size_t start = text.size();
    for (std::size_t count = 0; start > 0 && count < max_chars; ++count) {
        do {
            --start;
        } while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80);
    }
    return text.substr(start);
}

// A word for the double quotes of a POSIX shell script.
std::string double_quoted(std::string_view word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Splits a byte stream into lines ending at LF, CR LF or a lone CR.
class LineSplitter {
public:
    template <typename OnLine>
    void feed(std::string_view bytes, OnLine&& on_line) {
        for (char c : bytes) {
            if (_after_cr && c == '\n') {
                _after_cr = false;
                continue;
            }
            _after_cr = c == '\r';
            if (c == '\r' || c == '\n') {
                if (!on_line(std::exchange(_line, {}))) return;
            } else {
                _line += c;
            }
        }
    }
    std::string rest() { return std::exchange(_line, {}); }

private:
    std::string _line;
    bool _after_cr = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Prerequisites

bool SyncEngine::_program_on_search_path(std::string_view name,
                                         std::string_view missing_text) const {
    if (platform::find_program(name, _state->_options.platform)) return true;
    _emit_log(std::string(missing_text));
    return false;
}

bool SyncEngine::_ensure_rsync_available() const {
    if (_state->_options.platform == Platform::MacOS) _extend_macos_executable_path();
    return _program_on_search_path("rsync", RSYNC_MISSING_TEXT) &&
           _program_on_search_path("ssh", SSH_MISSING_TEXT);
}

bool SyncEngine::_ensure_rsync_stack_available() const {
    if (_state->_options.platform != Platform::Windows) return _ensure_rsync_available();
    // On Windows rsync reaches the station through sshlib_rsh: no ssh
    // program is needed, and the search path is left alone.
    if (!_sshlib_available()) {
        _emit_log(std::string(WINDOWS_SSHLIB_MISSING_TEXT));
        return false;
    }
    return _program_on_search_path("rsync", RSYNC_MISSING_TEXT);
}

// ---------------------------------------------------------------------------
// Search path on macOS

std::pair<std::string, std::vector<std::string>> SyncEngine::_search_path_with(
    std::string_view path_value, std::span<const std::string_view> candidates,
    const std::function<bool(const std::string&)>& is_directory) {
    std::vector<std::string> present;
    if (!path_value.empty()) {
        for (std::string_view rest = path_value;;) {
            const auto colon = rest.find(':');
            present.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    std::vector<std::string> taken;
    for (const auto candidate : candidates) {
        const std::string dir(candidate);
        if (std::find(present.begin(), present.end(), dir) != present.end()) continue;
        if (is_directory(dir)) taken.push_back(dir);
    }
    if (taken.empty()) return {std::string(path_value), {}};
    std::vector<std::string> all = taken;
    all.insert(all.end(), present.begin(), present.end());
    return {fmt::format("{}", fmt::join(all, ":")), taken};
}

std::vector<std::string> SyncEngine::_extend_macos_executable_path() const {
    const char* current = std::getenv("PATH");
    auto [path_value, taken] =
        _search_path_with(current ? current : "", MACOS_BREW_BIN_PATHS, [](const std::string& dir) {
            std::error_code ignored;
            return fs::is_directory(dir, ignored);
        });
    if (taken.empty()) return {};
    // Programs from Homebrew are invisible to an application started from
    // the Finder, whose PATH holds only the system folders.
    platform::set_environment_variable("PATH", path_value);
    get_logger("sync_engine")
        .debug(fmt::format("Extended PATH for rsync and ssh look-up with: {}",
                           fmt::join(taken, ", ")));
    return taken;
}

// ---------------------------------------------------------------------------
// Paths for rsync

std::string SyncEngine::_msys_path_text(std::string_view absolute_path, Platform target,
                                        const std::optional<fs::path>& rsync_program) {
    std::string text(absolute_path);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (target != Platform::Windows) return text;
    const bool has_drive =
        text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
    // A share (\\server\share\...) keeps its "//server/share/..." form, which
    // both MSYS and Cygwin read as a network path.
    if (!has_drive) return text;
    std::string rsync_text = rsync_program ? platform::path_to_utf8(*rsync_program) : std::string();
    std::replace(rsync_text.begin(), rsync_text.end(), '\\', '/');
    const bool msys = lower_unicode(rsync_text).find("msys") != std::string::npos;
    const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return fmt::format("{}{}{}", msys ? "/" : "/cygdrive/", drive, text.substr(2));
}

std::string SyncEngine::_to_msys_path(const fs::path& path) const {
    const Platform target = _state->_options.platform;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
    std::optional<fs::path> rsync_program;
    if (target == Platform::Windows) rsync_program = platform::find_program("rsync", target);
    return _msys_path_text(platform::path_to_utf8(resolved), target, rsync_program);
}

std::string SyncEngine::_to_rsync_local_path(const fs::path& path) const {
    std::string text = _to_msys_path(path);
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

std::string SyncEngine::_rsync_remote_source(const std::string& username, const std::string& host,
                                             const std::string& volume_name) {
    // The local rsync hands this path to the station's login shell. rsync
    // 3.2.4 and later would escape it by itself, older ones (the one macOS
    // ships) do not know how; so the run asks every rsync for the old
    // argument style (RSYNC_OLD_ARGS) and the path is quoted here, once, for
    // the station's shell. A volume name can then never run a command there.
    const std::string bracketed =
        host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
    return fmt::format("{}@{}:{}", username, bracketed,
                       quote_posix_shell(fmt::format("{}/{}/", REMOTE_VOLUMES_PATH, volume_name)));
}

// ---------------------------------------------------------------------------
// Remote shell

std::optional<fs::path> SyncEngine::_ensure_sshlib_rsh_wrapper() const {
    auto& remembered = _state->_sshlib_rsh_wrapper;
    if (remembered) {
        std::error_code ignored;
        if (fs::exists(*remembered, ignored)) return remembered;
    }
    const bool windows = _state->_options.platform == Platform::Windows;
    const fs::path helper = get_app_dir() / (windows ? "sshlib_rsh.exe" : "sshlib_rsh");
    std::error_code missing;
    if (!fs::is_regular_file(helper, missing)) return std::nullopt;

    // sshlib_rsh is a program of its own, so the wrapper starts it directly
    // rather than through an interpreter.
    const fs::path wrapper = platform::create_private_temp_file(
        "tavrel_rsh_", ".sh",
        fmt::format("#!/bin/sh\nexec {} \"$@\"\n", double_quoted(_to_msys_path(helper))),
        [this](const fs::path& path) { _register_ssh_helper(path); });
    // A wrapper that cannot be made executable fails its own attempt, which
    // says more than an error here would.
    std::error_code ignored;
    fs::permissions(wrapper,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ignored);
    remembered = wrapper;
    return wrapper;
}

std::string SyncEngine::_build_rsync_ssh_transport_command(std::optional<int> port) const {
    std::string command;
    if (_state->_options.platform == Platform::Windows) {
        if (const auto wrapper = _ensure_sshlib_rsh_wrapper()) {
            // rsync splits this value at blanks but honours quotes: a temp
            // folder under "C:\Users\First Last" stays one word.
            command = quote_posix_shell(_to_msys_path(*wrapper));
        }
    }
    if (command.empty()) {
        command = std::string(RSYNC_SSH_COMMAND);
        if (const auto& known = _state->_options.system_ssh_known_hosts_path; !known.empty()) {
            command += " -o " + quote_posix_shell("UserKnownHostsFile=" + known.string());
        }
    }
    if (port) command += fmt::format(" -p {}", *port);
    return command;
}

std::vector<std::string> SyncEngine::_build_rsync_exclude_args() {
    std::vector<std::string> words;
    for (const auto pattern : RSYNC_EXCLUDE_PATTERNS) {
        words.emplace_back("--exclude");
        words.emplace_back(pattern);
    }
    return words;
}

// ---------------------------------------------------------------------------
// Volume copy

void SyncEngine::_run_rsync_volume(const std::string& volume_name, const fs::path& local_dest,
                                   const RuntimeConfig& config,
                                   const std::vector<RemoteFileRecord>& remote_files,
                                   const ReporterPtr& reporter,
                                   const std::optional<std::string>& volume_session_id,
                                   const std::string& sync_start_iso,
                                   std::int64_t saas_generation) {
    // Failing the session in the last attempt drops it for what follows.
    std::optional<std::string> session_id = volume_session_id;
    const SshSettings login(config);
    const auto address = ssh::parse_remote_address(login.host);
    const bool windows = _state->_options.platform == Platform::Windows;

    const std::string rsync_local_dest = _to_rsync_local_path(local_dest);
    if (windows) {
        _emit_log(std::string(WINDOWS_TRANSPORT_TEXT));
        append_log(fmt::format("Rsync local path mapping: {} -> {}",
                               platform::path_to_utf8(local_dest), rsync_local_dest),
                   "rsync", "DEBUG");
    }
    const std::string remote_source =
        _rsync_remote_source(login.username, address.host, volume_name);
    const auto reporting = [&] { return reporter && reporter->enabled() && session_id; };
    const auto fail_session = [&](const std::string& error) {
        reporter->session_fail(*session_id, error);
        session_id.reset();
        _set_active_session_id(std::nullopt);
    };

    std::string last_error;
    bool start_sent = false;
    for (int attempt = 1; attempt <= NETWORK_RETRY_ATTEMPTS; ++attempt) {
        if (_state->_stop_event.is_set()) {
            _cleanup_ssh_helpers();
            _handle_transfer_interrupt(volume_name, reporter, session_id.value_or(""));
            return;
        }
        const bool last_attempt = attempt == NETWORK_RETRY_ATTEMPTS;
        auto env = _build_ssh_env(login.password, login.username);
        env["TAVREL_RSYNC_REMOTE_HOST"] = login.host;
        env["TAVREL_SSH_KNOWN_HOSTS"] = platform::path_to_utf8(_known_hosts().file());
        // See _rsync_remote_source: the path arrives quoted already.
        env["RSYNC_OLD_ARGS"] = "1";
        env["RSYNC_PROTECT_ARGS"] = "0";
        const std::string remote_shell = _build_rsync_ssh_transport_command(
            address.port_given ? std::optional<int>(address.port) : std::nullopt);

        std::vector<std::string> cmd = {"rsync"};
        cmd.insert(cmd.end(), RSYNC_BASE_FLAGS.begin(), RSYNC_BASE_FLAGS.end());
        for (auto& word : _build_rsync_exclude_args()) cmd.push_back(std::move(word));
        cmd.insert(cmd.end(), {"-e", remote_shell, remote_source, rsync_local_dest});

        std::vector<std::string> quoted;
        for (const auto& word : cmd) quoted.push_back(quote_posix_shell(word));
        append_log(fmt::format("Rsync command: {}", fmt::join(quoted, " ")), "rsync", "DEBUG");
        _emit_log(fmt::format("Rsync attempt {}/{} for {}...", attempt, NETWORK_RETRY_ATTEMPTS,
                              volume_name));
        if (reporting()) {
            ProgressReport report;
            report.session_id = *session_id;
            report.progress_percent = _state->_last_total_percent.load();
            _send_saas_progress(reporter, report);
            if (!start_sent) {
                _emit_saas_notify_event(reporter, *session_id, "start", volume_name);
                start_sent = true;
            }
        }

        RsyncRunResult run;
        try {
            run = _execute_rsync(cmd, env, reporter, session_id);
        } catch (const std::system_error& e) {
            last_error = e.what();
            _emit_log(fmt::format("Rsync error: {}", last_error));
            if (last_attempt && reporting()) {
                fail_session(
                    fmt::format("Rsync exception after {} attempts: {}", attempt, last_error));
            }
            if (!last_attempt) std::this_thread::sleep_for(_state->_options.retry_delay);
            continue;
        }

        const std::int64_t parsed_total =
            run.total_size > 0 ? run.total_size : _folder_size(local_dest);
        if (run.exit_code == 0) {
            _cleanup_ssh_helpers();
            _finalize_volume_sync_success(volume_name, config, reporter, session_id.value_or(""),
                                          sync_start_iso, parsed_total);
            return;
        }
        last_error = fmt::format("rsync exited with code {}", run.exit_code);
        if (!run.stderr_tail.empty()) last_error += ". " + run.stderr_tail;
        _emit_log(last_error);
        if (last_attempt && reporting()) {
            fail_session(fmt::format("{} after {}/{} attempts", last_error, attempt,
                                     NETWORK_RETRY_ATTEMPTS));
        }
        // A plain pause: a stop is seen at the start of the next attempt.
        if (!last_attempt) std::this_thread::sleep_for(_state->_options.retry_delay);
    }

    _cleanup_ssh_helpers();
    if (windows) {
        _emit_log(fmt::format("Rsync failed for {}; falling back to slower SFTP transfer...",
                              volume_name));
        _sync_volume_sftp_transfer(volume_name, local_dest, config, remote_files, reporter,
                                   session_id, sync_start_iso, saas_generation);
        return;
    }
    _emit_log(fmt::format("Error: Sync failed for {}. Reason: {}", volume_name, last_error));
    _invalidate_saas_progress_reports();
}

// ---------------------------------------------------------------------------
// Running rsync

namespace {

// What the two readers of one run share with the worker, kept alive by
// whichever of them ends last: a reader still busy after the worker's wait
// finishes on its own.
struct RsyncReaders {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
    std::deque<std::string> err_tail;  // the collector keeps what the tail needs
    std::atomic<std::int64_t> total_size{0};
};

}  // namespace

RsyncRunResult SyncEngine::_execute_rsync(const std::vector<std::string>& cmd,
                                          const std::map<std::string, std::string>& env,
                                          const ReporterPtr& reporter,
                                          const std::optional<std::string>& session_id) const {
    auto child = std::make_shared<platform::ChildProcess>(
        cmd, env, platform::child_creation_flags(_state->_options.platform));
    {
        std::lock_guard lock(_state->_rsync_lock);
        _state->_rsync_process = child;
    }

    auto shared = std::make_shared<RsyncReaders>();
    shared->running = 2;
    const auto start_reader = [&](int fd, std::string_view label, bool is_err) {
        std::thread([state = _state, shared, fd, label, is_err, reporter, session_id] {
            const SyncEngine engine(state);
            const std::function<void(std::int64_t)> size_receiver =
                is_err ? std::function<void(std::int64_t)>(
                             [&shared](std::int64_t size) { raise_to(shared->total_size, size); })
                       : [](std::int64_t) {};
            std::function<void(const std::string&)> collector;
            if (is_err) {
                collector = [&shared](const std::string& line) {
                    std::lock_guard lock(shared->mutex);
                    shared->err_tail.push_back(line);
                    if (shared->err_tail.size() > STDERR_TAIL_LINES) shared->err_tail.pop_front();
                };
            }
            try {
                engine._read_rsync_stream(fd, label, size_receiver, reporter, session_id,
                                          collector);
            } catch (const std::exception& e) {
                get_logger("sync_engine")
                    .error(fmt::format("rsync {} reader failed: {}", label, e.what()));
            }
            {
                std::lock_guard lock(shared->mutex);
                --shared->running;
            }
            shared->ended.notify_all();
        }).detach();
    };
    start_reader(child->release_stdout_fd(), "out", false);
    start_reader(child->release_stderr_fd(), "err", true);

    std::optional<int> exit_code;
    while (!exit_code) exit_code = child->wait_for(std::chrono::hours(1));
    {
        // Two waits of up to 2 seconds each, one per reader.
        std::unique_lock lock(shared->mutex);
        shared->ended.wait_for(lock, READER_JOIN_LIMIT, [&] { return shared->running <= 1; });
        shared->ended.wait_for(lock, READER_JOIN_LIMIT, [&] { return shared->running == 0; });
    }
    {
        std::lock_guard lock(_state->_rsync_lock);
        if (_state->_rsync_process == child) _state->_rsync_process.reset();
    }

    RsyncRunResult result;
    result.exit_code = *exit_code;
    result.total_size = shared->total_size.load();
    std::string joined;
    {
        std::lock_guard lock(shared->mutex);
        joined = fmt::format("{}", fmt::join(shared->err_tail, " "));
    }
    result.stderr_tail = last_chars(trimmed(joined), STDERR_TAIL_MAX_CHARS);
    return result;
}

void SyncEngine::_read_rsync_stream(
    int fd, std::string_view label, const std::function<void(std::int64_t)>& size_receiver,
    const ReporterPtr& reporter, const std::optional<std::string>& session_id,
    const std::function<void(const std::string&)>& line_collector) const {
    const bool is_err = label == "err";
    const std::string source = fmt::format("rsync:{}", label);
    const auto handle_line = [&](std::string raw) {
        if (_state->_stop_event.is_set()) return false;
        if (raw.empty()) return true;
        const std::string line = utf8::decode_lossy(raw);
        if (line_collector) line_collector(line);
        try {
            append_log(line, source, "DEBUG");
        } catch (const std::exception&) {
            // The copy goes on without its diagnostics line.
        }
        _parse_rsync_line(line, size_receiver);

        if (auto console = rsync_console_line(line, is_err)) _emit_log(*console);
        if (reporter && session_id) _maybe_report_saas_progress(reporter, *session_id);
        return true;
    };

    LineSplitter splitter;
    char buffer[65536];
    bool reading = true;
    while (reading) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            handle_line(splitter.rest());
            break;
        }
        splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)),
                      [&](std::string line) { return reading = handle_line(std::move(line)); });
    }
    ::close(fd);
}

void SyncEngine::_parse_rsync_line(std::string_view line,
                                   const std::function<void(std::int64_t)>& size_receiver) const {
    if (const auto digits = first_percent_digits(line)) {
        _emit_file_progress(std::strtod(std::string(*digits).c_str(), nullptr));
    }
    if (const auto chk = first_to_chk(line); chk && chk->second > 0) {
        const auto [remaining, total] = *chk;
        _emit_total_progress(std::max(0.0, total - remaining) / total * 100.0);
    }
    if (const auto total = first_total_size(line); total && size_receiver) size_receiver(*total);
}

}  // namespace tavrel
