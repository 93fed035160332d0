// One card's offload: its set-up (scan, reporting session, folder), the one
// retry loop over its transports' attempts, the steps each file of an
// attempt takes, and the card's close after success or a stop.

#include "core/sync_engine/volume_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/platform/read_back.hpp"
#include "core/ssh/ssh_errors.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/staged_resume.hpp"
#include "core/sync_engine/stop_wait.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using namespace engine_detail;

namespace {

// Floor for the elapsed time in the average speed, so a card that finishes within one clock tick
// never divides by zero.
constexpr double MIN_SPEED_SAMPLE_SEC = 0.001;

// A transport's name at the start of a sentence: "rsync" begins it as
// "Rsync".
std::string sentence_start(std::string_view name) {
    std::string text(name);
    // An empty name has no first character to change. The cast to unsigned char below is needed
    // because toupper is undefined for negative char values.
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}
// Both units are binary: 2,147,483,648 bytes are logged as "2.00 GB", not as 2.15.
constexpr double MB = 1048576.0;
constexpr double GB = 1073741824.0;

// Why the card's own folder cannot be made inside the local folder, in the
// operator's words, or nothing when it is there.
std::optional<std::string> card_folder_problem(const fs::path& folder) {
    // A folder that already exists is no error here, so a card offloaded a second time passes.
    std::error_code error;
    fs::create_directories(folder, error);
    if (!error) return std::nullopt;
    const std::string shown = platform::path_to_utf8(folder);
    // The checks below get an error object of their own, so the reason create_directories gave
    // survives for the last message.
    std::error_code ignored;
    if (fs::exists(folder, ignored) && !fs::is_directory(folder, ignored)) {
        return fmt::format(
            "Cannot create the card's folder {}: a file of that name is already there. Move or "
            "rename that file.",
            shown);
    }
    return fmt::format("Cannot create the card's folder {}: {}.", shown, error.message());
}

}  // namespace

// Sorts any failure into one kind; the first test that matches decides. A TransferError already
// knows its kind and is asked first, and the general ssh::Error comes after the two specific ssh
// tests so that it cannot swallow them. An exception that matches nothing counts as StationGone.
TransferError::Kind transfer_error_kind(const std::exception& error) {
    if (const auto* named = dynamic_cast<const TransferError*>(&error)) return named->kind();
    if (dynamic_cast<const ssh::AuthenticationError*>(&error)) {
        return TransferError::Kind::LoginRefused;
    }
    if (dynamic_cast<const fs::filesystem_error*>(&error)) return TransferError::Kind::LocalDisk;
    if (const auto* network = dynamic_cast<const ssh::NetworkError*>(&error)) {
        // Only a timeout means the link was there but silent; every other network code is taken as
        // a lost station.
        return network->code() == std::errc::timed_out ? TransferError::Kind::NoData
                                                       : TransferError::Kind::StationGone;
    }
    if (dynamic_cast<const ssh::Error*>(&error)) return TransferError::Kind::Protocol;
    if (dynamic_cast<const RuntimeError*>(&error)) return TransferError::Kind::Incomplete;
    return TransferError::Kind::StationGone;
}

// Takes one file through the sink's steps in their fixed order: plan, record, then either skipped,
// or copy_starting, resume_decided, finish_file and copied. An exception from any step leaves the
// function at once, so copied is reached only by a file whose finish_file succeeded.
void copy_file_in_turn(const RemoteFileRecord& record, LocalWriter& writer, ProgressSink& sink,
                       const Download& download, const CardFileNow& card_now) {
    PlannedFile file = sink.plan(record, writer);
    // Must come before the branch below: it gives skipped files their outcome too, and it sets the
    // outcome index that resume_decided, finish_file and copied use later.
    sink.record(file);
    if (file.plan.action == TransferAction::Skip) {
        sink.skipped(file);
        return;
    }
    sink.copy_starting(file);
    // A negative size or time in the listing becomes 0, the same clamping the plan uses.
    CardFile card{record.path, std::max<std::int64_t>(record.size, 0),
                  std::max<std::int64_t>(record.mtime, 0)};
    std::error_code ignored;
    // The card is asked for the file's present size and time only when an unfinished copy exists,
    // since only then is there something to compare them with. Without one, or without a card_now
    // callback, the scanned values stand.
    if (card_now && fs::exists(platform::StagedFile::temp_path_for(file.plan.target), ignored)) {
        const CardFile now = card_now();
        card.size = now.size;
        card.mtime = now.mtime;
    }
    std::optional<ResumeDecision> resume = writer.resume_decision(file.plan.target, card);
    // A stop while the interrupted copy was read back: the caller sees it.
    if (!resume) return;
    // Has to run before the decision is moved into the writer on the next line.
    sink.resume_decided(file, *resume);
    FileSink out =
        writer.open(file.plan.target, record.path, card.size, card.mtime, std::move(*resume));
    const std::optional<std::int64_t> size_now = download(out);
    // Read before the sink is moved into finish_file, because copied needs the number afterwards.
    const std::int64_t written = out.bytes_written();
    sink.finish_file(writer, std::move(out), file, size_now);
    sink.copied(file, written);
}

// The report clock keeps a reference to the hooks, so the hooks must outlive this object.
VolumeCopy::VolumeCopy(const EngineHooks& hooks, const SyncEngineOptions& options, Station station,
                       VolumeJob job)
    : _hooks(hooks),
      _options(options),
      _station(std::move(station)),
      _job(std::move(job)),
      _reports([&hooks] { return hooks.monotonic_now(); }) {}

VolumeCopy::~VolumeCopy() = default;

// ---------------------------------------------------------------------------
// The card from scan to record (the service's _sync_volume_rsync)

void VolumeCopy::offload(std::vector<std::unique_ptr<Transport>> transports, std::stop_token stop) {
    // Kept as a member because the scan, the retry pause and the eject read it from there. The
    // parameter itself is moved into transfer further down.
    _stop = stop;
    const std::string& volume_name = _job.volume_name;
    _job.reporter = get_saas_reporter(_job.config);
    _job.sync_start_iso = utc_now_iso();
    _job.generation = ++_reports.generation();
    // The start of the time that the average speed is measured over. It is taken before the scan,
    // so scanning, retries and pauses all count as elapsed time.
    _sync_start_monotonic.store(_hooks.monotonic_now());
    _start_card();

    _hooks.emit_log(fmt::format("Scanning remote file tree for {}...", volume_name));
    try {
        _job.remote_files = _station.scan_remote_file_tree(volume_name, _stop);
    } catch (const std::exception& e) {
        _hooks.emit_log(fmt::format("Remote file scan failed for {}: {}", volume_name, e.what()));
        // No reporting session has been opened yet, so the card is ended directly and not through
        // _fail_card, which would close one.
        _end_card(e.what());
        return;
    }
    // Comes after the scan because the session is registered with the total size, and before the
    // folder check so that a folder problem can still be reported to the session.
    _open_reporting_session();

    if (const auto problem = card_folder_problem(_job.local_dest)) return _fail_card(*problem);
    _hooks.emit_log(fmt::format("Alert: {} detected ({} files). Sync starting...", volume_name,
                                _job.remote_files.size()));
    _hooks.emit_log(fmt::format("Detected drive: {}", volume_name));
    _hooks.emit_service_state(ServicePhase::Copying);
    _emit_total_progress(0.0);
    _hooks.emit_file_progress(0.0);
    if (_options.transfer_engine != TransferEngine::Rsync) {
        _hooks.emit_log(
            fmt::format("Using advanced file comparison transfer for {}.", volume_name));
    }

    try {
        // The returned outcome is not looked at here: finished, failed and interrupted cards all
        // go on to _end_card below, and what happened to them is kept in _job. Only an exception
        // takes the other way out.
        transfer(std::move(transports), std::move(stop));
    } catch (const std::exception& e) {
        // One card's failure, whatever its kind, never ends the cycle: the
        // cards after it are still copied.
        get_logger("sync_engine")
            .log_exception(LogLevel::Error, "Card transfer failed", std::current_exception());
        return _fail_card(e.what());
    }
    _end_card(std::nullopt);
}

// Registers the card with the reporting service. Reporting is optional: no answer, or a runtime
// error, is logged and the copy goes on without it.
void VolumeCopy::_open_reporting_session() {
    const ReporterPtr& reporter = _job.reporter;
    if (!reporter->enabled()) return;
    std::int64_t total_size = 0;
    // Counts every scanned file, including those that will later be skipped because they are
    // already in place.
    for (const auto& record : _job.remote_files) total_size += record.size;
    try {
        // No answer becomes an empty id, which the check below treats as working offline.
        _job.session_id = reporter->session_start(_job.volume_name, _job.sync_start_iso, total_size)
                              .value_or(std::string());
        if (_job.session_id.empty()) {
            _hooks.emit_log("SaaS session/start unreachable; continuing local SFTP.");
            return;
        }
        ProgressReport scanning;
        scanning.session_id = _job.session_id;
        scanning.status = "Scanning";
        SessionReports::send(reporter, scanning);
        _emit_saas_notify_event("detected");
        _hooks.emit_log(fmt::format("SaaS session registered: {}", _job.session_id));
    } catch (const std::runtime_error& e) {
        _hooks.emit_log(
            fmt::format("SaaS session registration failed (offline mode): {}", e.what()));
    }
}

// Ends a card that failed outside the retry loop's own handling. The session is told first, since
// it needs the id that the next step clears; _end_card comes last with the same reason.
void VolumeCopy::_fail_card(const std::string& reason) {
    _hooks.emit_log(fmt::format("Error: Sync failed for {}. Reason: {}", _job.volume_name, reason));
    if (_job.reporting()) _job.reporter->session_fail(_job.session_id, reason);
    _job.session_id.clear();
    _invalidate_saas_progress_reports();
    _end_card(reason);
}

// ---------------------------------------------------------------------------
// The one retry loop

TransferOutcome VolumeCopy::transfer(std::vector<std::unique_ptr<Transport>> transports,
                                     std::stop_token stop) {
    // Set here as well as in offload, so the loop and its pauses see the right stop even when
    // transfer is called on its own.
    _stop = stop;
    // A stop drops the report still on its way: it is stale now.
    const std::stop_callback drop_posted{stop, [this] { _reports.cancel_background(); }};
    // Has to come first: the file count and the total bytes published below are read from what it
    // leaves in _job.
    select_job_files(_job);
    _update_job([&](JobProgress& progress) {
        progress.files_total = static_cast<std::int64_t>(_job.files.size());
    });
    _volume_total_bytes.store(_job.total_bytes);
    _reports.clear_files();
    // Extra destinations that cannot be used are marked before the first attempt, so no attempt
    // plans files for them.
    _check_more_destinations();

    // Only Failed moves on to the next transport. Finished and Interrupted both return at once, so
    // a stop never starts the slower fallback.
    for (std::size_t i = 0; i < transports.size(); ++i) {
        if (i > 0) {
            _hooks.emit_log(fmt::format("{} failed for {}; falling back to slower {} transfer...",
                                        sentence_start(transports[i - 1]->name()), _job.volume_name,
                                        transports[i]->name()));
        }
        const TransferOutcome outcome = _sync_volume_transfer(*transports[i], stop);
        if (outcome != TransferOutcome::Failed) return outcome;
    }
    _hooks.emit_log(
        fmt::format("Error: Sync failed for {}. Reason: {}", _job.volume_name, _job.last_error));
    _invalidate_saas_progress_reports();
    return TransferOutcome::Failed;
}

// Gives one transport up to NETWORK_RETRY_ATTEMPTS tries. An attempt counts as finished only when
// the copying, the checks on disk, the manifest and the closing of the card have all gone through;
// an exception from any of them uses up the attempt.
TransferOutcome VolumeCopy::_sync_volume_transfer(Transport& transport,
                                                  const std::stop_token& stop) {
    transport.announce(*this);
    for (int attempt = 1; attempt <= NETWORK_RETRY_ATTEMPTS; ++attempt) {
        // Also catches a stop that came during the pause after the previous attempt.
        if (stop.stop_requested()) return _handle_transfer_interrupt();
        _hooks.emit_log(fmt::format("{} attempt {}/{} for {}...", transport.name(), attempt,
                                    NETWORK_RETRY_ATTEMPTS, _job.volume_name));
        if (_job.reporting()) {
            ProgressReport syncing;
            syncing.session_id = _job.session_id;
            // Repeats the last known total so the server's figure does not fall back to zero when
            // a new attempt begins.
            syncing.progress_percent = _last_total_percent.load();
            SessionReports::send(_job.reporter, syncing);
        }
        // Declared outside the try because it is filled in the catch and read after the last
        // attempt.
        std::string session_text;
        try {
            // Files downloaded in full, on their way to their final names.
            // Files complete before a failure or a stop keep what they cost.
            LocalWriter writer(_options.flush_to_disk, _copy_checks(stop), _destination_count());
            // Each attempt has a new writer that knows nothing of earlier trouble. Telling it of
            // the destinations already given up keeps a retry from writing to them again.
            for (const auto& [index, reason] : _job.destination_failures)
                writer.fail_destination(index, reason);
            // Declared after the writer, so it runs while the writer still exists, on success, on
            // a stop and on an exception, and before the catch block below. The commit's error is
            // caught inside because an exception leaving a scope-end action during unwinding would
            // end the program.
            AtScopeEnd keep_finished{[this, &writer] {
                try {
                    writer.commit();
                } catch (const std::exception& e) {
                    get_logger("sync_engine")
                        .warning(fmt::format("Finished downloads could not be kept: {}", e.what()));
                }
                _keep_written(writer);
                _keep_failures(writer);
            }};
            transport.run_attempt(_job.files, writer, *this, stop);
            // A transport may return normally when it is stopped, so a quiet return alone does not
            // prove that every file was copied.
            if (stop.stop_requested()) return _handle_transfer_interrupt();
            _finish_transfer(writer, stop);
            return TransferOutcome::Finished;
        } catch (const std::exception& e) {
            // Every failure of an attempt is retried alike: a broken stream
            // or a local disk error is no reason to give up the card. One
            // that comes of the stop tearing the connection down is the stop.
            if (stop.stop_requested() || is_user_interrupt(e)) {
                return _handle_transfer_interrupt();
            }
            // The transport words its own failure. The text is kept for the final log line and the
            // session, and its full line is logged now.
            const TransferError error = transport.failure_of(e);
            _job.last_error = error.what();
            session_text = error.session_text();
            _hooks.emit_log(error.line());
            get_logger("sync_engine")
                .log_exception(LogLevel::Warning,
                               fmt::format("{} transfer failed", transport.name()),
                               std::current_exception());
        }

        // Pauses only between attempts. After the last one control falls through to close the
        // session, then returns Failed.
        if (attempt < NETWORK_RETRY_ATTEMPTS) {
            _retry_pause();
            continue;
        }
        if (_job.reporting()) {
            // The transport's own session text wins when it gave one. Otherwise the text is built
            // from the error: with a limit of 3 it ends in "after 3/3 attempts".
            _job.reporter->session_fail(
                _job.session_id, session_text.empty()
                                     ? fmt::format("{} after {}/{} attempts", _job.last_error,
                                                   attempt, NETWORK_RETRY_ATTEMPTS)
                                     : session_text);
        }
        // The session has just been closed as failed, so nothing later may be sent under its id.
        _job.session_id.clear();
    }
    return TransferOutcome::Failed;
}

// Turns a completed run of the transport into a finished card. The order matters: files get their
// final names first, then the first destination is checked and sealed, then the others are filled
// from it and sealed, and only then is the card closed. An exception on the way counts as a failed
// attempt.
void VolumeCopy::_finish_transfer(LocalWriter& writer, const std::stop_token& stop) {
    writer.commit();
    _keep_failures(writer);
    // The volume's size is the card's bytes: taken before the manifest joins
    // the folder.
    const std::int64_t volume_bytes =
        _job.bytes_done > 0 ? _job.bytes_done : folder_size(_job.local_dest);
    // The manifest below is built from these records, so they must be taken over before
    // _written_by_attempts is called.
    _keep_written(writer);
    // The writer raises the failure of its last healthy destination, so one
    // destination at least holds the card here.
    if (!_destination_failed(0)) {
        check_files_on_disk(_job.outcomes);
        const Seal seal =
            _seal_volume_manifest(_job.local_dest, _job.outcomes, _written_by_attempts(0), stop);
        _job.verified = seal.verified;
        _job.hashes = seal.hashes;
        // The card is whole on disk: nothing left below its folder is to be
        // resumed any more.
        const std::size_t removed = remove_unfinished_copies(_job.local_dest);
        if (removed > 0) {
            _hooks.emit_log(
                fmt::format("Removed {} unfinished file(s) that an interrupted copy left in {}.",
                            removed, _job.volume_name));
        }
    }
    // Runs after the first destination is sealed, because it compares against the hashes the seal
    // left in _job, and before the others are checked, because it supplies files they would be
    // missing.
    if (!_destination_failed(0)) _fill_more_from_first(writer, stop);
    _finish_more_destinations(stop);
    _flush_transfer_logs();
    _finalize_volume_sync_success(volume_bytes);
}

// Gives the extra destinations the files that were planned for them but that no attempt has a
// written record of, by copying them from the first destination instead of reading the station
// again.
void VolumeCopy::_fill_more_from_first(LocalWriter& writer, const std::stop_token& stop) {
    // Holds pointers into _job.outcomes, which must not change while this map is in use.
    std::map<std::string, const FileOutcome*> first;
    for (const FileOutcome& outcome : _job.outcomes) first[outcome.remote_path] = &outcome;
    const platform::FileReader& reader = _file_reader();
    bool filled = false;
    for (std::size_t i = 0; i < _job.more_destinations.size(); ++i) {
        if (_destination_failed(i + 1)) continue;
        for (const FileOutcome& outcome : _job.more_destinations[i].outcomes) {
            // A skipped file was already in place, and a file in _written was delivered by this or
            // an earlier attempt; neither needs filling.
            if (outcome.action == TransferAction::Skip || _written.contains(outcome.target))
                continue;
            const auto source = first.find(outcome.remote_path);
            if (source == first.end()) continue;
            const fs::path& from = source->second->target;
            const auto facts = platform::stat_followed(from);
            // Without a regular file at the source there is nothing to copy. The entry stays in
            // the destination's outcomes, which are checked on disk afterwards.
            if (!facts || !facts->regular) continue;
            const auto size = static_cast<std::int64_t>(facts->size);
            const auto proven = _written.find(from);
            // Routes this file to the one destination that lacks it, so the first destination is
            // not written again.
            writer.route(outcome.target, {{i + 1, outcome.target}});
            FileSink sink =
                writer.open(outcome.target, outcome.remote_path, size, facts->mtime_seconds);
            if (!reader.read(
                    from, [&sink](std::span<const char> bytes) { sink.write(bytes); }, stop)) {
                // The read was cut short, so this file is not finished. Files finished before it
                // are still committed by the attempt's scope-end action.
                return;
            }
            // The stream is the first destination's copy: it must still be
            // the bytes that copy was proven to hold.
            const std::string hash = sink.hash();
            // A file written in this offload is compared with the hash taken while writing it; one
            // that was already there is compared with the hash from the seal. If either hash is
            // empty, there is no comparison.
            const std::string expected = proven != _written.end()
                                             ? proven->second.xxh128
                                             : _job.hashes[display_path(_job, from)];
            if (!hash.empty() && !expected.empty() && hash != expected) {
                // Thrown before finish, so the mismatching copy is never handed on for its final
                // name. The exception fails the attempt, which is then retried like any other.
                throw RuntimeError(checksum_mismatch_message(from, expected, hash));
            }
            writer.finish(std::move(sink), size);
            filled = true;
        }
    }
    if (!filled) return;
    // The filled files need their final names and their records in _written before
    // _finish_more_destinations checks and seals them.
    writer.commit();
    _keep_failures(writer);
    _keep_written(writer);
}

// Checks and seals each extra destination separately. A failure here is noted against that
// destination and the rest carry on, whereas a failure of the first destination fails the whole
// attempt.
void VolumeCopy::_finish_more_destinations(const std::stop_token& stop) {
    for (std::size_t i = 0; i < _job.more_destinations.size(); ++i) {
        CardDestination& destination = _job.more_destinations[i];
        if (_destination_failed(i + 1)) continue;
        try {
            check_files_on_disk(destination.outcomes);
            const Seal seal = _seal_volume_manifest(destination.local_dest, destination.outcomes,
                                                    _written_by_attempts(i + 1), stop);
            destination.verified = seal.verified;
            destination.hashes = seal.hashes;
            destination.completed = true;
            remove_unfinished_copies(destination.local_dest);
        } catch (const std::exception& e) {
            // After a stop the exception is no fault of the destination. It is passed on so that
            // the retry loop treats it as the interruption.
            if (stop.stop_requested()) throw;
            _hooks.emit_log(fmt::format("Error: {}", e.what()));
            _job.destination_failures.try_emplace(i + 1, destination_failure_text(e));
        }
    }
}

// Creates the card's folder in each extra destination and marks those that cannot take it. A bad
// one does not stop the card: the copy goes on to the others, and the card then stays on the
// station.
void VolumeCopy::_check_more_destinations() {
    for (std::size_t i = 0; i < _job.more_destinations.size(); ++i) {
        const CardDestination& destination = _job.more_destinations[i];
        if (!destination.present) {
            // Its empty mount folder is on the system disk: never written into.
            _job.destination_failures.try_emplace(i + 1, DESTINATION_NOT_MOUNTED_TEXT);
            continue;
        }
        std::error_code error;
        fs::create_directories(destination.local_dest, error);
        if (error) {
            // Built only to carry the path and the error code, so the failure is worded by the
            // same function as those that arrive as exceptions.
            const fs::filesystem_error failure("create the card's folder", destination.local_dest,
                                               error);
            _job.destination_failures.try_emplace(i + 1, destination_failure_text(failure));
        }
    }
}

void VolumeCopy::_keep_failures(const LocalWriter& writer) {
    for (auto& [index, reason] : writer.failed_destinations()) {
        // Only a destination not yet listed is added and logged. This runs several times in an
        // attempt, so each failure gets one log line and the first reason is the one kept.
        if (_job.destination_failures.try_emplace(index, reason).second) {
            diagnostic_line(fmt::format("Destination {} of {} {}", index, _job.volume_name, reason),
                            "sync_engine", "WARNING");
        }
    }
}

// Collects written files across attempts. A retry may find a file already in place and skip it,
// and its record from the earlier attempt is still needed for the manifest.
void VolumeCopy::_keep_written(const LocalWriter& writer) {
    for (WrittenFile& file : writer.written()) {
        // The path is copied out first, because the record it belongs to is moved away in the same
        // call that uses it as the key.
        const fs::path target = file.target;
        _written.insert_or_assign(target, std::move(file));
    }
}

std::vector<WrittenFile> VolumeCopy::_written_by_attempts(std::size_t destination) const {
    std::vector<WrittenFile> files;
    files.reserve(_written.size());
    for (const auto& [target, file] : _written) {
        if (file.destination == destination) files.push_back(file);
    }
    return files;
}

void VolumeCopy::_retry_pause() const {
    // A pause function from the options replaces the wait entirely, including its early end on a
    // stop.
    if (_options.retry_pause) return _options.retry_pause(_options.retry_delay);
    // A stop ends the pause; the next attempt begins by noticing it.
    wait_unless_stopped(_stop, _options.retry_delay);
}

// ---------------------------------------------------------------------------
// Closing the card

void VolumeCopy::_finalize_volume_sync_success(std::int64_t parsed_total_bytes) {
    // Speaks only of the first destination. With that one healthy and an extra one not mounted,
    // the card counts as completed and is still kept on the station by the branch below.
    _job.completed = !_destination_failed(0);
    const std::string& volume_name = _job.volume_name;
    const ReporterPtr& reporter = _job.reporter;
    // A reference, not a copy: clearing _job.session_id empties it too, so the session must be
    // told before the id is cleared.
    const std::string& session_id = _job.session_id;
    const std::string end_time = utc_now_iso();
    // Fixed once here so that every step below agrees on whether a session is being reported to.
    const bool reporting = _job.reporting();
    if (!_job.destination_failures.empty() || !_job.destinations_unknown.empty()) {
        // A card leaves the station only when every destination holds it
        // verified: it goes back into a camera and is formatted.
        _job.kept_line = kept_on_station_line(_job);
        _hooks.emit_log(_job.kept_line);
        if (reporting) reporter->session_fail(session_id, _job.kept_line);
        _job.session_id.clear();
        _hooks.emit_file_progress(100.0);
        _emit_total_progress(100.0);
        _invalidate_saas_progress_reports();
        return;
    }
    if (reporting) _emit_saas_notify_event("end");

    // Reached only when no destination failed or is unknown. A refused eject does not undo the
    // success; it changes the notice and the eject time.
    const bool ejected = _station.eject_remote_volume(volume_name, _stop);
    _job.ejected = ejected;
    if (ejected) {
        _emit_saas_notify_event("eject");
        _hooks.notify_volume_ejected(volume_name, true);
    } else {
        _hooks.notify_volume_eject_failed(volume_name, true);
    }
    // Without an eject the session gets the end time in this place, so the field is never blank.
    const std::string eject_time = ejected ? utc_now_iso() : end_time;

    const double elapsed =
        std::max(_hooks.monotonic_now() - _sync_start_monotonic.load(), MIN_SPEED_SAMPLE_SEC);
    // For example, 1,048,576,000 bytes are 1000 MB, and over 20 seconds that gives 50.0 MB per
    // second. The elapsed time also includes the eject above.
    const double average_speed =
        parsed_total_bytes > 0 ? static_cast<double>(parsed_total_bytes) / MB / elapsed : 0.0;
    if (reporting) {
        _maybe_report_saas_progress(true, false);
        reporter->session_complete(session_id, parsed_total_bytes, _job.sync_start_iso, end_time,
                                   eject_time, average_speed);
    }
    _hooks.emit_log(fmt::format("Success: {} sync completed. Total size: {:.2f} GB.", volume_name,
                                static_cast<double>(parsed_total_bytes) / GB));
    _hooks.emit_file_progress(100.0);
    _emit_total_progress(100.0);
    _invalidate_saas_progress_reports();
}

// The one way out for a stop, wherever in an attempt it is noticed. The session is closed as
// failed with the interruption text, and the returned outcome keeps transfer from trying another
// transport.
TransferOutcome VolumeCopy::_handle_transfer_interrupt() {
    _flush_transfer_logs();
    _hooks.emit_log(fmt::format("Sync interrupted for {}.", _job.volume_name));
    if (_job.reporting()) {
        _job.reporter->session_fail(_job.session_id, std::string(SYNC_INTERRUPTED_TEXT));
    }
    _invalidate_saas_progress_reports();
    return TransferOutcome::Interrupted;
}

// ---------------------------------------------------------------------------
// The steps of each file (ProgressSink)

void VolumeCopy::attempt_started() {
    // Sent once per card, however many attempts and transports follow.
    if (!_job.start_sent) {
        _emit_saas_notify_event("start");
        _job.start_sent = true;
    }
    // Each attempt goes through the whole file list again, so its counts and outcomes start from
    // nothing; files already in place are counted again through skipped. Failed destinations and
    // _written are deliberately left alone, since they hold for the whole card.
    _job.bytes_done = 0;
    _update_job([](JobProgress& progress) {
        progress.files_done = 0;
        progress.current_file.clear();
    });
    _job.outcomes.clear();
    for (CardDestination& destination : _job.more_destinations) destination.outcomes.clear();
}

PlannedFile VolumeCopy::plan(const RemoteFileRecord& record, LocalWriter& writer) {
    PlannedFile file;
    // Only a pointer is kept, so the record must outlive the planned file.
    file.record = &record;
    try {
        file.plan = _plan_file_sync(record);
        // Two remote names for one local path: the plan must see the first
        // file in place.
        if (writer.holds(file.plan.target)) {
            writer.commit();
            file.plan = _plan_file_sync(record);
        }
        // With a single destination this is left out and file.destinations stays empty, which
        // record takes to mean that file.plan is the whole plan.
        if (!_job.more_destinations.empty()) _plan_destinations(file, writer);
    } catch (const ValueError& e) {
        // Never a silent gap in a card that is then ejected.
        throw RuntimeError(e.what());
    }
    // The display paths are made last because the target may have changed when the file was
    // planned a second time.
    file.card_path = card_relative_path(_job, record);
    file.local_path = display_path(_job, file.plan.target);
    return file;
}

// Plans the file for every destination and combines the results into one action for the download.
// For example, when the first already has the file, the second has failed and the third lacks it,
// destinations holds a plan, nothing and a plan, only destination 2 is routed, and
// file.plan.action becomes Copy.
void VolumeCopy::_plan_destinations(PlannedFile& file, LocalWriter& writer) {
    const RemoteFileRecord& record = *file.record;
    std::vector<CopyTarget> copies;
    file.destinations.clear();
    // A copy, because file.plan.action may be changed below while the first destination's own
    // decision must stay as it was.
    const FilePlan first = file.plan;
    if (_destination_failed(0)) {
        file.destinations.emplace_back();
    } else {
        file.destinations.emplace_back(first);
        if (first.action != TransferAction::Skip) copies.push_back({0, first.target});
    }
    for (std::size_t i = 0; i < _job.more_destinations.size(); ++i) {
        CardDestination& destination = _job.more_destinations[i];
        if (_destination_failed(i + 1)) {
            // An empty entry holds the place, so that position i + 1 always belongs to
            // more_destinations[i].
            file.destinations.emplace_back();
            continue;
        }
        // Made on first use and then kept, so one namer serves all the files of this destination,
        // over retries too.
        if (!destination.namer) {
            destination.namer.emplace(local_namer_for(destination.local_dest, _options.platform));
        }
        const FilePlan plan =
            plan_file_sync(record.path, _job.volume_name, std::max<std::int64_t>(record.size, 0),
                           std::max<std::int64_t>(record.mtime, 0), *destination.namer);
        if (plan.action != TransferAction::Skip) copies.push_back({i + 1, plan.target});
        file.destinations.emplace_back(plan);
    }
    // The file is read from the station once when any destination needs it.
    if (copies.empty()) {
        file.plan.action = TransferAction::Skip;
    } else if (first.action == TransferAction::Skip) {
        // Without this, copy_file_in_turn would take the file as skipped and the destinations that
        // lack it would get nothing.
        file.plan.action = TransferAction::Copy;
    }
    // The route is filed under the first destination's target even when that destination gets no
    // copy, because copy_file_in_turn opens the file by that same path.
    writer.route(file.plan.target, std::move(copies));
}

FilePlan VolumeCopy::_plan_file_sync(const RemoteFileRecord& record) {
    if (!_job.namer) _job.namer.emplace(local_namer_for(_job.local_dest, _options.platform));
    return plan_file_sync(record.path, _job.volume_name, std::max<std::int64_t>(record.size, 0),
                          std::max<std::int64_t>(record.mtime, 0), *_job.namer);
}

void VolumeCopy::record(PlannedFile& file) {
    const RemoteFileRecord& record = *file.record;
    // Uses the first destination's own plan when there is one, since file.plan may say Copy only
    // because another destination needs the file.
    const FilePlan& first = file.destinations.empty() || !file.destinations.front()
                                ? file.plan
                                : *file.destinations.front();
    _record_transfer_log(record.path, resolved_path_text(first.target),
                         std::max<std::int64_t>(record.size, 0), first.action);
    _job.outcomes.push_back(FileOutcome{record.path, first.target, first.action, 0});
    // An index and not a pointer, because the list grows with each file and may move its elements.
    file.outcome = _job.outcomes.size() - 1;
    for (std::size_t i = 1; i < file.destinations.size(); ++i) {
        const std::optional<FilePlan>& plan = file.destinations[i];
        // A failed destination has no plan and gets no outcome, so its list is not checked for
        // this file.
        if (!plan) continue;
        _job.more_destinations[i - 1].outcomes.push_back(
            FileOutcome{record.path, plan->target, plan->action, 0});
    }
    if (file.plan.safe_named) _hooks.emit_log(stored_as_line(file.card_path, file.local_path));
}

void VolumeCopy::skipped(const PlannedFile& file) {
    _update_job([](JobProgress& progress) { ++progress.files_done; });
    // A skipped file counts with its full listed size: with 1000 bytes in all, a skipped file of
    // 250 moves the total from 0 to 25 percent.
    _job.bytes_done += std::max<std::int64_t>(file.record->size, 0);
    raise_to(_sync_bytes_transferred, _job.bytes_done);
    _emit_total_progress(static_cast<double>(_job.bytes_done) /
                         static_cast<double>(_job.total_bytes) * 100.0);
}

void VolumeCopy::copy_starting(const PlannedFile& file) {
    _update_job([&](JobProgress& progress) { progress.current_file = file.local_path; });
    _hooks.emit_log(file.plan.action == TransferAction::RenameCopy
                        ? fmt::format("Renaming and copying {}...", file.local_path)
                        : fmt::format("Transferring {}...", file.local_path));
}

// Tells the operator what became of an interrupted copy: taken up again at an offset, or thrown
// away with the reason. A file that had no earlier copy produces no line.
void VolumeCopy::resume_decided(const PlannedFile& file, const ResumeDecision& decision) {
    const std::int64_t size = std::max<std::int64_t>(file.record->size, 0);
    if (decision.resumes()) {
        _job.outcomes[file.outcome].resumed_from = decision.offset;
        _hooks.emit_log(resuming_line(file.card_path, decision.offset, size));
        return;
    }
    if (!decision.discarded) return;
    _hooks.emit_log(discarded_line(file.card_path, *decision.discarded));
    if (!decision.detail.empty()) {
        diagnostic_line(
            fmt::format("Unfinished copy of {} discarded: {}", file.card_path, decision.detail),
            "sync_engine", "INFO");
    }
}

std::function<void(std::int64_t)> VolumeCopy::file_progress(std::int64_t expected_size) {
    // Passes on the bytes done before this file as the starting point, so it has to be asked for
    // before copied adds the file's own bytes.
    return _make_transfer_progress_reporter(expected_size, _job.bytes_done, _job.total_bytes,
                                            _job.generation);
}

bool VolumeCopy::finish_file(LocalWriter& writer, FileSink&& sink, const PlannedFile& file,
                             std::optional<std::int64_t> remote_size_now) {
    // Both numbers are read before the sink is moved into the writer. The outcome gets its byte
    // count before finish is called, so it is there even when finish throws.
    const std::int64_t written = sink.bytes_written();
    const std::int64_t listed = sink.expected_size();
    _job.outcomes[file.outcome].bytes_written = written;
    // A file that changed since the scan (a link listed with its own size, a
    // clip still growing) is taken as the read delivered it, unless the file
    // now holds more than arrived.
    const bool changed = writer.finish(std::move(sink), remote_size_now);
    if (changed) {
        _hooks.emit_log(fmt::format("{} changed size since the scan: copied {} bytes, listed {}.",
                                    file.local_path, written, listed));
    }
    return changed;
}

void VolumeCopy::copied(const PlannedFile& file, std::int64_t written) {
    _job.outcomes[file.outcome].bytes_written = written;
    _update_job([](JobProgress& progress) { ++progress.files_done; });
    // Adds what actually arrived, not the listed size, so a clip that grew since the scan is
    // counted at its real length.
    _job.bytes_done += written;
    _hooks.emit_file_progress(100.0);
    if (_job.reporting()) {
        _maybe_report_saas_progress(false, false, _job.generation);
    }
}

void VolumeCopy::line(const std::string& text) { _hooks.emit_log(text); }

// Either figure may be missing; a missing one leaves the value shown before as it is.
void VolumeCopy::percent(std::optional<double> file, std::optional<double> total) {
    if (file) _hooks.emit_file_progress(*file);
    if (total) _emit_total_progress(*total);
}

// Adds to the same counter as skipped and copied, so a transport must not also report the same
// bytes through those.
void VolumeCopy::bytes_placed(std::int64_t bytes) { _job.bytes_done += bytes; }

void VolumeCopy::report_progress() {
    // Posted, not sent: the transport's output keeps flowing while the
    // server answers.
    if (_job.reporting()) {
        _maybe_report_saas_progress(false, true);
    }
}

}  // namespace tavrel
