// Alternate engine: its prerequisites, and one attempt of the system's
// rsync, which reaches the station through the system ssh client (on Windows
// through sshlib_rsh), with progress read from rsync's output.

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
#include "core/sync_engine/shell_quote.hpp"
#include "core/sync_engine/ssh_helper_files.hpp"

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
    _hooks().emit_log(std::string(missing_text));
    _hooks().emit_service_problem(ServiceProblemKind::CycleSkipped, std::string(missing_text));
    return false;
}

bool SyncEngine::Impl::_ensure_rsync_available() const {
    if (_state->_options.platform == Platform::MacOS) rsync::extend_macos_executable_path();
    return _program_on_search_path("rsync", RSYNC_MISSING_TEXT) &&
           _program_on_search_path("ssh", SSH_MISSING_TEXT);
}

bool SyncEngine::Impl::_ensure_rsync_stack_available() const {
    if (_state->_options.platform != Platform::Windows) return _ensure_rsync_available();
    // On Windows rsync reaches the station through sshlib_rsh: no ssh
    // program is needed, and the search path is left alone.
    if (!SSH_LIBRARY_AVAILABLE) {
        _hooks().emit_log(std::string(WINDOWS_SSHLIB_MISSING_TEXT));
        _hooks().emit_service_problem(ServiceProblemKind::CycleSkipped,
                                      std::string(WINDOWS_SSHLIB_MISSING_TEXT));
        return false;
    }
    return _program_on_search_path("rsync", RSYNC_MISSING_TEXT);
}

// ---------------------------------------------------------------------------
// One attempt

TransferError RsyncTransport::failure_of(const std::exception& error) const {
    if (const auto* named = dynamic_cast<const TransferError*>(&error)) return *named;
    const TransferError::Kind kind = transfer_error_kind(error);
    if (dynamic_cast<const std::system_error*>(&error) != nullptr) {
        // rsync could not be started, or the local folder refused a file.
        return TransferError(kind, error.what(), fmt::format("Rsync error: {}", error.what()),
                             fmt::format("Rsync exception after {} attempts: {}",
                                         NETWORK_RETRY_ATTEMPTS, error.what()));
    }
    return TransferError(kind, error.what());
}

void RsyncTransport::announce(ProgressSink& sink) {
    if (_settings.platform != Platform::Windows) return;
    sink.line(std::string(WINDOWS_TRANSPORT_TEXT));
    diagnostic_line(
        fmt::format("Rsync local path mapping: {} -> {}",
                    platform::path_to_utf8(sink.local_folder()),
                    rsync::to_rsync_local_path(sink.local_folder(), _settings.platform)),
        "rsync", "DEBUG");
}

void RsyncTransport::run_attempt(std::span<const RemoteFileRecord* const> files,
                                 LocalWriter& writer, ProgressSink& sink, std::stop_token stop) {
    SshHelperFiles& helpers = *_settings.ssh_helpers;
    AtScopeEnd clean_up{[&helpers] { helpers.remove_mine(); }};
    const engine_detail::SshSettings& login = _settings.login;
    const auto address = ssh::parse_remote_address(login.host);
    const std::string rsync_local_dest =
        rsync::to_rsync_local_path(sink.local_folder(), _settings.platform);
    const std::string remote_source =
        rsync::remote_source(login.username, address.host, sink.volume_name());
    auto env = helpers.ssh_environment(login.password, login.username, _settings.platform);
    env["TAVREL_RSYNC_REMOTE_HOST"] = login.host;
    env["TAVREL_SSH_KNOWN_HOSTS"] = platform::path_to_utf8(_settings.known_hosts->file());
    // See rsync::remote_source: the path arrives quoted already.
    env["RSYNC_OLD_ARGS"] = "1";
    env["RSYNC_PROTECT_ARGS"] = "0";
    const std::string remote_shell = _settings.remote_shell->command(
        address.port_given ? std::optional<int>(address.port) : std::nullopt);
    sink.attempt_started();

    // rsync copies only what the plan says, so it keeps the promises of the
    // SFTP transfer: files already there are skipped; a differing local file
    // stays, and the card's version goes to a numbered name beside it; a
    // name the local disk refuses gets its safe name. Files that keep the
    // card's name go in one run; each file stored under another name gets a
    // run of its own. Plans are made afresh in each attempt, against what
    // the previous one left.
    std::vector<std::string> same_name;
    std::vector<LocalWriter::PlacedFile> same_name_placed;
    std::vector<std::pair<const RemoteFileRecord*, fs::path>> renamed;
    for (const RemoteFileRecord* record : files) {
        PlannedFile file = sink.plan(*record, writer);
        sink.record(file);
        if (file.plan.action == TransferAction::Skip) continue;
        if (!file.plan.safe_named && file.plan.action == TransferAction::RenameCopy) {
            sink.line(fmt::format("Renaming and copying {}...", file.local_path));
        }
        if (file.card_path == file.local_path) {
            same_name.push_back(file.card_path);
            same_name_placed.push_back({file.plan.target, record->mtime});
        } else {
            renamed.emplace_back(record, file.plan.target);
        }
    }

    // Each run with the files it places, which go through the writer once
    // it succeeded: flushed to the disk and hashed where they lie.
    struct Run {
        std::vector<std::string> cmd;
        std::vector<LocalWriter::PlacedFile> placed;
    };
    std::vector<Run> runs;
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
            [&helpers](const fs::path& path) { helpers.add(path); });
        auto cmd = command();
        // The options end before the operands, whatever they hold.
        cmd.insert(cmd.end(), {"--files-from=" + rsync::to_msys_path(list_file, _settings.platform),
                               "--from0", "--", remote_source, rsync_local_dest});
        runs.push_back({std::move(cmd), std::move(same_name_placed)});
    }
    for (const auto& [record, target] : renamed) {
        fs::create_directories(target.parent_path());
        auto cmd = command();
        cmd.insert(cmd.end(), {"--", rsync::remote_file(login.username, address.host, record->path),
                               rsync::to_msys_path(target, _settings.platform)});
        runs.push_back({std::move(cmd), {{target, record->mtime}}});
    }

    for (const auto& [cmd, placed] : runs) {
        if (stop.stop_requested()) return;
        std::vector<std::string> quoted;
        for (const auto& word : cmd) quoted.push_back(quote_posix_shell(word));
        diagnostic_line(fmt::format("Rsync command: {}", fmt::join(quoted, " ")), "rsync", "DEBUG");
        const RsyncRunResult run = _execute_rsync(cmd, env, sink, stop);
        sink.bytes_placed(run.total_size);
        if (run.stalled) {
            // As a silent station fails an SFTP attempt: retried as a drop.
            throw TransferError(TransferError::Kind::NoData,
                                ssh::no_progress_message(_settings.no_progress_limit));
        }
        if (run.exit_code != 0) {
            std::string error = fmt::format("rsync exited with code {}", run.exit_code);
            if (!run.stderr_tail.empty()) error += ". " + run.stderr_tail;
            throw TransferError(TransferError::Kind::StationGone, error);
        }
        writer.adopt_placed(placed);
    }
}

// ---------------------------------------------------------------------------
// Running rsync

RsyncRunResult RsyncTransport::_execute_rsync(const std::vector<std::string>& cmd,
                                              const std::map<std::string, std::string>& env,
                                              ProgressSink& sink,
                                              const std::stop_token& stop) const {
    return run_rsync(cmd, env, _settings.platform, _settings.no_progress_limit, stop,
                     [&](std::string_view stream, const std::string& line) {
                         return _handle_rsync_line(stream, line, sink, stop);
                     });
}

bool RsyncTransport::_handle_rsync_line(std::string_view stream, const std::string& line,
                                        ProgressSink& sink, const std::stop_token& stop) const {
    if (stop.stop_requested()) return false;
    diagnostic_line(line, fmt::format("rsync:{}", stream), "DEBUG");
    const RsyncLineFacts facts = parse_rsync_line(line);
    sink.percent(facts.file_percent, facts.total_percent);
    if (auto console = rsync_console_line(line, stream == "err")) sink.line(*console);
    sink.report_progress();
    return true;
}

}  // namespace tavrel
