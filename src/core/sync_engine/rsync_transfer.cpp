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
#include "core/sync_engine/rsync_command.hpp"
#include "core/sync_engine/rsync_output_parser.hpp"
#include "core/sync_engine/rsync_run.hpp"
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

}  // namespace

// ---------------------------------------------------------------------------
// Prerequisites

bool SyncEngine::Impl::_program_on_search_path(std::string_view name,
                                               std::string_view missing_text) const {
    if (platform::find_program(name, _state->_options.platform)) return true;
    _emit_log(std::string(missing_text));
    _emit_service_problem(ServiceProblemKind::CycleSkipped, std::string(missing_text));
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
        _emit_service_problem(ServiceProblemKind::CycleSkipped,
                              std::string(WINDOWS_SSHLIB_MISSING_TEXT));
        return false;
    }
    return _program_on_search_path("rsync", RSYNC_MISSING_TEXT);
}

// ---------------------------------------------------------------------------
// Search path, local paths and the remote shell (rsync_command.hpp)

std::vector<std::string> SyncEngine::Impl::_extend_macos_executable_path() const {
    return rsync::extend_macos_executable_path();
}

std::string SyncEngine::Impl::_to_msys_path(const fs::path& path) const {
    return rsync::to_msys_path(path, _state->_options.platform);
}

std::string SyncEngine::Impl::_to_rsync_local_path(const fs::path& path) const {
    return rsync::to_rsync_local_path(path, _state->_options.platform);
}

std::optional<fs::path> SyncEngine::Impl::_ensure_sshlib_rsh_wrapper() const {
    return _state->_remote_shell.sshlib_rsh_wrapper();
}

std::string SyncEngine::Impl::_build_rsync_ssh_transport_command(std::optional<int> port) const {
    return _state->_remote_shell.command(port);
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
    _clear_transfer_log_buffer();

    const std::string rsync_local_dest = _to_rsync_local_path(job.local_dest);
    if (windows) {
        _emit_log(std::string(WINDOWS_TRANSPORT_TEXT));
        diagnostic_line(fmt::format("Rsync local path mapping: {} -> {}",
                                    platform::path_to_utf8(job.local_dest), rsync_local_dest),
                        "rsync", "DEBUG");
    }
    const std::string remote_source =
        rsync::remote_source(job.login.username, address.host, volume_name);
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
        // See rsync::remote_source: the path arrives quoted already.
        env["RSYNC_OLD_ARGS"] = "1";
        env["RSYNC_PROTECT_ARGS"] = "0";
        const std::string remote_shell = _build_rsync_ssh_transport_command(
            address.port_given ? std::optional<int>(address.port) : std::nullopt);

        _emit_log(fmt::format("Rsync attempt {}/{} for {}...", attempt, NETWORK_RETRY_ATTEMPTS,
                              volume_name));
        if (job.reporting()) {
            job.reporter->session_progress(job.session_id, "Syncing",
                                           _state->_last_total_percent.load());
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
        } catch (const std::exception& e) {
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
                _flush_transfer_logs(job.reporter, job.session_id, true);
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
        _record_transfer_log(job.reporter, job.session_id, job.volume_name, record->path,
                             resolved_path_text(plan.target),
                             std::max<std::int64_t>(record->size, 0), plan.action);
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
            [this](const fs::path& path) { _state->_ssh_helpers.add(path); });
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
                   {"--", rsync::remote_file(job.login.username, address.host, record->path),
                    _to_msys_path(target)});
        runs.push_back(std::move(cmd));
    }

    RsyncAttemptEnd end;
    for (const auto& cmd : runs) {
        if (_stop_requested(stop)) break;
        std::vector<std::string> quoted;
        for (const auto& word : cmd) quoted.push_back(quote_posix_shell(word));
        diagnostic_line(fmt::format("Rsync command: {}", fmt::join(quoted, " ")), "rsync", "DEBUG");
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
    return run_rsync(
        cmd, env, _state->_options.platform, _state->_options.no_progress_limit, std::move(stop),
        [&](std::string_view stream, const std::string& line) {
            return _handle_rsync_line(stream, line, reporter, session_id);
        },
        // The child's slot, where a stop finds it.
        [this](std::shared_ptr<platform::ChildProcess> child) {
            std::lock_guard lock(_state->_rsync_lock);
            _state->_rsync_process = std::move(child);
        });
}

bool SyncEngine::Impl::_handle_rsync_line(std::string_view stream, const std::string& line,
                                          const ReporterPtr& reporter,
                                          const std::optional<std::string>& session_id) const {
    if (_state->_stop_event.is_set()) return false;
    diagnostic_line(line, fmt::format("rsync:{}", stream), "DEBUG");
    const RsyncLineFacts facts = parse_rsync_line(line);
    if (facts.file_percent) _emit_file_progress(*facts.file_percent);
    if (facts.total_percent) _emit_total_progress(*facts.total_percent);
    if (auto console = rsync_console_line(line, stream == "err")) _emit_log(*console);
    // Posted, not sent: the output keeps flowing while the server answers.
    if (reporter && session_id) _maybe_report_saas_progress(reporter, *session_id, false, true);
    return true;
}

}  // namespace tavrel
