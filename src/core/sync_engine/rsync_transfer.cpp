// Alternate engine: each volume copied by the system's rsync, which reaches
// the station through the system ssh client (on Windows through sshlib_rsh),
// with retries, progress read from rsync's output and, on Windows, a fall-back
// to the SFTP transfer.

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/platform.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/ssh/remote_address.hpp"
#include "core/ssh/watchdog.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/exclusion_rules.hpp"
#include "core/sync_engine/rsync_output_parser.hpp"
#include "core/sync_engine/rsync_transfer.hpp"
#include "core/sync_engine/sftp_transfer.hpp"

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

constexpr std::size_t STDERR_TAIL_LINES = 3;
constexpr std::size_t STDERR_TAIL_MAX_CHARS = 500;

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

}  // namespace

// ---------------------------------------------------------------------------
// Prerequisites

bool SyncEngine::Impl::_program_on_search_path(std::string_view name,
                                               std::string_view missing_text) const {
    if (platform::find_program(name, _state->_options.platform)) return true;
    _emit_log(std::string(missing_text));
    return false;
}

bool SyncEngine::Impl::_ensure_rsync_available() const {
    if (_state->_options.platform == Platform::MacOS) _extend_macos_executable_path();
    return _program_on_search_path("rsync", RSYNC_MISSING_TEXT) &&
           _program_on_search_path("ssh", SSH_MISSING_TEXT);
}

bool SyncEngine::Impl::_ensure_rsync_stack_available() const {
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

std::pair<std::string, std::vector<std::string>> SyncEngine::Impl::_search_path_with(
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

std::vector<std::string> SyncEngine::Impl::_extend_macos_executable_path() const {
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

std::string SyncEngine::Impl::_msys_path_text(std::string_view absolute_path, Platform target,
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

std::string SyncEngine::Impl::_to_msys_path(const fs::path& path) const {
    const Platform target = _state->_options.platform;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
    std::optional<fs::path> rsync_program;
    if (target == Platform::Windows) rsync_program = platform::find_program("rsync", target);
    return _msys_path_text(platform::path_to_utf8(resolved), target, rsync_program);
}

std::string SyncEngine::Impl::_to_rsync_local_path(const fs::path& path) const {
    std::string text = _to_msys_path(path);
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

std::string SyncEngine::Impl::_rsync_remote_file(const std::string& username,
                                                 const std::string& host,
                                                 const std::string& remote_path) {
    // Quoted for the station's shell like the volume's root below.
    const std::string bracketed =
        host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
    return fmt::format("{}@{}:{}", username, bracketed, quote_posix_shell(remote_path));
}

std::string SyncEngine::Impl::_rsync_remote_source(const std::string& username,
                                                   const std::string& host,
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

std::optional<fs::path> SyncEngine::Impl::_ensure_sshlib_rsh_wrapper() const {
    auto& remembered = _state->_sshlib_rsh_wrapper;
    if (remembered) {
        std::error_code ignored;
        if (fs::exists(*remembered, ignored)) return remembered;
    }
    const bool windows = _state->_options.platform == Platform::Windows;
    // The application directory first, then where an installation puts it.
    const auto helper = find_helper_program(windows ? "sshlib_rsh.exe" : "sshlib_rsh");
    if (!helper) return std::nullopt;

    // sshlib_rsh is a program of its own, so the wrapper starts it directly
    // rather than through an interpreter.
    const fs::path wrapper = platform::create_private_temp_file(
        "tavrel_rsh_", ".sh",
        fmt::format("#!/bin/sh\nexec {} \"$@\"\n", double_quoted(_to_msys_path(*helper))),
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

std::string SyncEngine::Impl::_build_rsync_ssh_transport_command(std::optional<int> port) const {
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

// ---------------------------------------------------------------------------
// Volume copy

TransferOutcome RsyncTransfer::run(VolumeJob& job, std::stop_token stop) {
    return _engine._run_rsync_volume(job, std::move(stop));
}

TransferOutcome SyncEngine::Impl::_run_rsync_volume(VolumeJob& job, std::stop_token stop) {
    // A stop ends the running child.
    const std::stop_callback end_on_stop(stop, [this] { _terminate_active_rsync(); });
    const std::string& volume_name = job.volume_name;
    const auto address = ssh::parse_remote_address(job.login.host);
    const bool windows = _state->_options.platform == Platform::Windows;
    select_job_files(job);
    _update_job([&](JobProgress& progress) {
        progress.files_total = static_cast<std::int64_t>(job.files.size());
    });

    const std::string rsync_local_dest = _to_rsync_local_path(job.local_dest);
    if (windows) {
        _emit_log(std::string(WINDOWS_TRANSPORT_TEXT));
        append_log(fmt::format("Rsync local path mapping: {} -> {}",
                               platform::path_to_utf8(job.local_dest), rsync_local_dest),
                   "rsync", "DEBUG");
    }
    const std::string remote_source =
        _rsync_remote_source(job.login.username, address.host, volume_name);
    // Failing the session in the last attempt drops it for what follows.
    const auto fail_session = [&](const std::string& error) {
        job.reporter->session_fail(job.session_id, error);
        job.session_id.clear();
        _set_active_session_id(std::nullopt);
    };

    for (int attempt = 1; attempt <= NETWORK_RETRY_ATTEMPTS; ++attempt) {
        if (_stop_requested(stop)) {
            _cleanup_ssh_helpers();
            _handle_transfer_interrupt(volume_name, job.reporter, job.session_id);
            return TransferOutcome::Interrupted;
        }
        const bool last_attempt = attempt == NETWORK_RETRY_ATTEMPTS;
        auto env = _build_ssh_env(job.login.password, job.login.username);
        env["TAVREL_RSYNC_REMOTE_HOST"] = job.login.host;
        env["TAVREL_SSH_KNOWN_HOSTS"] = platform::path_to_utf8(_known_hosts().file());
        // See _rsync_remote_source: the path arrives quoted already.
        env["RSYNC_OLD_ARGS"] = "1";
        env["RSYNC_PROTECT_ARGS"] = "0";
        const std::string remote_shell = _build_rsync_ssh_transport_command(
            address.port_given ? std::optional<int>(address.port) : std::nullopt);

        _emit_log(fmt::format("Rsync attempt {}/{} for {}...", attempt, NETWORK_RETRY_ATTEMPTS,
                              volume_name));
        if (job.reporting()) {
            ProgressReport report;
            report.session_id = job.session_id;
            report.progress_percent = _state->_last_total_percent.load();
            _send_saas_progress(job.reporter, report);
            if (!job.start_sent) {
                _emit_saas_notify_event(job.reporter, job.session_id, "start", volume_name);
                job.start_sent = true;
            }
        }

        RsyncAttemptEnd end;
        try {
            end = _run_rsync_attempt(job, env, remote_shell, remote_source, rsync_local_dest, stop);
        } catch (const std::system_error& e) {
            job.last_error = e.what();
            _emit_log(fmt::format("Rsync error: {}", job.last_error));
            if (last_attempt && job.reporting()) {
                fail_session(
                    fmt::format("Rsync exception after {} attempts: {}", attempt, job.last_error));
            }
            if (!last_attempt) _retry_pause();
            continue;
        } catch (const RuntimeError& e) {
            end.error = e.what();
        } catch (const ValueError& e) {
            end.error = e.what();
        }

        if (end.interrupted) {
            _cleanup_ssh_helpers();
            _handle_transfer_interrupt(volume_name, job.reporter, job.session_id);
            return TransferOutcome::Interrupted;
        }
        if (!end.error) {
            // rsync leaves no stream to hash: its files are hashed from disk,
            // so that both engines give the same manifest.
            // The volume's size is the card's bytes: taken before the
            // manifest joins the folder.
            const std::int64_t parsed_total =
                end.total_size > 0 ? end.total_size : folder_size(job.local_dest);
            try {
                _seal_volume_manifest(job, nullptr, stop);
                _cleanup_ssh_helpers();
                _finalize_volume_sync_success(job, parsed_total);
                return TransferOutcome::Finished;
            } catch (const std::exception& e) {
                if (_stop_requested(stop)) {
                    _cleanup_ssh_helpers();
                    _handle_transfer_interrupt(volume_name, job.reporter, job.session_id);
                    return TransferOutcome::Interrupted;
                }
                end.error = e.what();
            }
        }
        job.last_error = *end.error;
        _emit_log(job.last_error);
        if (last_attempt && job.reporting()) {
            fail_session(fmt::format("{} after {}/{} attempts", job.last_error, attempt,
                                     NETWORK_RETRY_ATTEMPTS));
        }
        if (!last_attempt) _retry_pause();
    }

    _cleanup_ssh_helpers();
    if (windows) {
        _emit_log(fmt::format("Rsync failed for {}; falling back to slower SFTP transfer...",
                              volume_name));
        return SftpTransfer(*this).run(job, std::move(stop));
    }
    _emit_log(fmt::format("Error: Sync failed for {}. Reason: {}", volume_name, job.last_error));
    _invalidate_saas_progress_reports();
    return TransferOutcome::Failed;
}

SyncEngine::Impl::RsyncAttemptEnd SyncEngine::Impl::_run_rsync_attempt(
    VolumeJob& job, const std::map<std::string, std::string>& env, const std::string& remote_shell,
    const std::string& remote_source, const std::string& rsync_local_dest,
    const std::stop_token& stop) {
    const auto address = ssh::parse_remote_address(job.login.host);
    // rsync copies only what the plan says, so it keeps the promises of the
    // SFTP transfer: files already there are skipped; a differing local file
    // stays, and the card's version goes to a numbered name beside it; a
    // name the local disk refuses gets its safe name. Files that keep the
    // card's name go in one run; each file stored under another name gets a
    // run of its own. Plans are made afresh in each attempt, against what
    // the previous one left.
    std::vector<std::string> same_name;
    std::vector<std::pair<const RemoteFileRecord*, fs::path>> renamed;
    job.outcomes.clear();
    for (const RemoteFileRecord* record : job.files) {
        const FilePlan plan = _plan_file_sync(job, *record);
        job.outcomes.push_back(FileOutcome{record->path, plan.target, plan.action, 0});
        if (plan.action == TransferAction::Skip) continue;
        const std::string card_path = card_relative_path(job, *record);
        const std::string local_path = display_path(job, plan.target);
        if (plan.safe_named) {
            _emit_log(stored_as_line(card_path, local_path));
        } else if (plan.action == TransferAction::RenameCopy) {
            _emit_log(fmt::format("Renaming and copying {}...", local_path));
        }
        if (card_path == local_path) {
            same_name.push_back(card_path);
        } else {
            renamed.emplace_back(record, plan.target);
        }
    }

    std::vector<std::vector<std::string>> runs;
    const auto command = [&] {
        std::vector<std::string> cmd = {"rsync"};
        cmd.insert(cmd.end(), RSYNC_BASE_FLAGS.begin(), RSYNC_BASE_FLAGS.end());
        for (auto& word : rsync_exclude_args()) cmd.push_back(std::move(word));
        cmd.insert(cmd.end(), {"-e", remote_shell});
        return cmd;
    };
    if (!same_name.empty()) {
        std::string list;
        for (const auto& path : same_name) list.append(path).push_back('\0');
        const fs::path list_file = platform::create_private_temp_file(
            "tavrel_rsync_files_", ".lst", list,
            [this](const fs::path& path) { _register_ssh_helper(path); });
        auto cmd = command();
        // The options end before the operands, whatever they hold.
        cmd.insert(cmd.end(), {"--files-from=" + _to_msys_path(list_file), "--from0", "--",
                               remote_source, rsync_local_dest});
        runs.push_back(std::move(cmd));
    }
    for (const auto& [record, target] : renamed) {
        fs::create_directories(target.parent_path());
        auto cmd = command();
        cmd.insert(cmd.end(),
                   {"--", _rsync_remote_file(job.login.username, address.host, record->path),
                    _to_msys_path(target)});
        runs.push_back(std::move(cmd));
    }

    RsyncAttemptEnd end;
    for (const auto& cmd : runs) {
        if (_stop_requested(stop)) break;
        std::vector<std::string> quoted;
        for (const auto& word : cmd) quoted.push_back(quote_posix_shell(word));
        append_log(fmt::format("Rsync command: {}", fmt::join(quoted, " ")), "rsync", "DEBUG");
        const RsyncRunResult run = _execute_rsync(
            cmd, env, job.reporter,
            job.session_id.empty() ? std::nullopt : std::optional(job.session_id), stop);
        end.total_size += run.total_size;
        if (run.stalled) {
            // As a silent station fails an SFTP attempt: retried as a drop.
            end.error = ssh::no_progress_message(_state->_options.no_progress_limit);
            return end;
        }
        if (run.exit_code != 0) {
            std::string error = fmt::format("rsync exited with code {}", run.exit_code);
            if (!run.stderr_tail.empty()) error += ". " + run.stderr_tail;
            end.error = std::move(error);
            return end;
        }
    }
    if (_stop_requested(stop)) {
        end.interrupted = true;
        return end;
    }
    check_files_on_disk(job);
    return end;
}

// ---------------------------------------------------------------------------
// Running rsync

RsyncRunResult SyncEngine::Impl::_execute_rsync(const std::vector<std::string>& cmd,
                                                const std::map<std::string, std::string>& env,
                                                const ReporterPtr& reporter,
                                                const std::optional<std::string>& session_id,
                                                std::stop_token stop) const {
    auto child = std::make_shared<platform::ChildProcess>(
        cmd, env, platform::child_creation_flags(_state->_options.platform));
    {
        std::lock_guard lock(_state->_rsync_lock);
        _state->_rsync_process = child;
    }

    RsyncRunResult result;
    std::deque<std::string> err_tail;
    const std::function<void(std::int64_t)> size_receiver = [&result](std::int64_t size) {
        result.total_size = std::max(result.total_size, size);
    };
    const std::function<void(const std::string&)> collector = [&err_tail](const std::string& line) {
        err_tail.push_back(line);
        if (err_tail.size() > STDERR_TAIL_LINES) err_tail.pop_front();
    };
    LineSplitter splitters[2];
    // Only the error stream's total counts, and only it feeds the tail.
    const auto take = [&](int stream, std::string_view bytes, bool closed) {
        const bool is_err = stream == 2;
        _take_rsync_output(splitters[stream - 1], bytes, closed, is_err ? "err" : "out",
                           is_err ? size_receiver : nullptr, reporter, session_id,
                           is_err ? collector : nullptr);
    };
    const std::chrono::milliseconds limit = _state->_options.no_progress_limit;
    const auto output_end = child->pump_output(
        [&](int stream, std::string_view bytes) { take(stream, bytes, false); }, stop, limit);
    take(1, {}, true);
    take(2, {}, true);
    result.stalled = output_end == platform::ChildProcess::OutputEnd::Stalled;
    // Both streams closed: the child is ending. One that lingers without
    // them is silent too.
    std::optional<int> exit_code = child->wait_for(limit, stop);
    if (!exit_code) {
        exit_code = child->end();
        result.stalled = true;
    }
    {
        std::lock_guard lock(_state->_rsync_lock);
        if (_state->_rsync_process == child) _state->_rsync_process.reset();
    }

    result.exit_code = *exit_code;
    result.stderr_tail =
        last_chars(trimmed(fmt::format("{}", fmt::join(err_tail, " "))), STDERR_TAIL_MAX_CHARS);
    return result;
}

void SyncEngine::Impl::_take_rsync_output(
    LineSplitter& splitter, std::string_view bytes, bool closed, std::string_view label,
    const std::function<void(std::int64_t)>& size_receiver, const ReporterPtr& reporter,
    const std::optional<std::string>& session_id,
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
        // Posted, not sent: the output keeps flowing while the server answers.
        if (reporter && session_id) _maybe_report_saas_progress(reporter, *session_id, false, true);
        return true;
    };
    splitter.feed(bytes, handle_line);
    if (closed) handle_line(splitter.rest());
}

void SyncEngine::Impl::_parse_rsync_line(
    std::string_view line, const std::function<void(std::int64_t)>& size_receiver) const {
    const RsyncLineFacts facts = parse_rsync_line(line);
    if (facts.file_percent) _emit_file_progress(*facts.file_percent);
    if (facts.total_percent) _emit_total_progress(*facts.total_percent);
    if (facts.total_size && size_receiver) size_receiver(*facts.total_size);
}

}  // namespace tavrel
