// The end of a card: its record for the operator (copied, nothing new,
// failed, stopped, with its figures), its offload report beside its files,
// and the speed trace the report draws. Also the clean-up before a card is
// copied again: staged files that a crash left behind.

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/config/app_state.hpp"
#include "core/offload_report.hpp"
#include "core/platform/staged_file.hpp"
#include "core/sync_engine/volume_copy.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

std::int64_t epoch_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whether the outcome's file was copied and is on disk under its name: for a
// completed destination every planned copy; for any other, a copy that took
// its name before the card's end (its target did not exist when it was
// planned).
bool landed(bool completed, const FileOutcome& outcome) {
    if (outcome.action == TransferAction::Skip) return false;
    if (completed) return true;
    // The error_code overload does not throw: a target that cannot be examined counts as not
    // landed.
    std::error_code error;
    return fs::is_regular_file(outcome.target, error);
}

}  // namespace

// Counts follow the first destination's outcomes. The other destinations only decide whether a
// file skipped there was copied after all, so a file that went to three drives is still counted
// once.
CardRecord card_record_of(const VolumeJob& job, CardResult result, std::string reason,
                          std::int64_t ended_at) {
    CardRecord card;
    card.volume = job.volume_name;
    card.reason = std::move(reason);
    card.started_at = job.started_at;
    card.ended_at = ended_at;
    card.ejected = job.ejected;
    // A card that did not complete is never recorded as verified, even if the flag is set.
    card.verified = job.completed && job.verified;
    card.local_folder = platform::path_to_utf8(job.local_dest);
    std::map<std::string, std::int64_t> listed;
    // Sizes by remote path, for outcomes that do not carry a byte count of their own.
    for (const RemoteFileRecord* record : job.files) listed[record->path] = record->size;
    // A file in place on the first destination that another one received
    // was copied by this card all the same.
    std::set<std::string> copied_elsewhere;
    for (const CardDestination& destination : job.more_destinations) {
        for (const FileOutcome& outcome : destination.outcomes) {
            if (landed(destination.completed, outcome))
                copied_elsewhere.insert(outcome.remote_path);
        }
    }
    for (const FileOutcome& outcome : job.outcomes) {
        if (outcome.action == TransferAction::Skip) {
            // Say a 100-byte file is already on the first drive but was copied to the second: it
            // adds one copied file and 100 bytes. If it was skipped on every drive, it adds one
            // skipped file instead.
            if (copied_elsewhere.contains(outcome.remote_path)) {
                ++card.files_copied;
                card.bytes_copied += listed[outcome.remote_path];
            } else {
                ++card.files_skipped;
            }
            continue;
        }
        // A planned copy that never took its name counts neither as copied nor as skipped.
        if (!landed(job.completed, outcome)) continue;
        ++card.files_copied;
        if (outcome.action == TransferAction::RenameCopy) ++card.files_beside;
        if (outcome.resumed_from > 0) ++card.files_resumed;
        // Zero bytes written falls back to the listed size. A path missing from the list gives 0,
        // as operator[] creates the entry.
        card.bytes_copied +=
            outcome.bytes_written > 0 ? outcome.bytes_written : listed[outcome.remote_path];
    }
    // Only a successful result turns into NothingNew. A failed or stopped card keeps its result
    // even with no file copied.
    card.result =
        result == CardResult::Copied && card.files_copied == 0 ? CardResult::NothingNew : result;
    return card;
}

// The first destination's files; the longer overload serves the others with their own outcomes,
// folder and hashes.
std::vector<ReportFile> report_files_of(const VolumeJob& job) {
    return report_files_of(job, job.outcomes, job.local_dest, job.hashes, job.completed);
}

// Gives one row per outcome, in the order of `outcomes`. Names, sizes and times come from the
// card's listing; the checksum and the outcome text come from this destination.
std::vector<ReportFile> report_files_of(const VolumeJob& job,
                                        const std::vector<FileOutcome>& outcomes,
                                        const fs::path& folder,
                                        const std::map<std::string, std::string>& hashes,
                                        bool completed) {
    // Paths below `folder` as the operator reads them.
    const auto shown = [&folder](const fs::path& local) {
        // Works on the path text alone, without touching the disk, and yields forward slashes. The
        // UTF-8 characters are copied one by one because u8string is a different type from
        // std::string.
        const auto relative = local.lexically_relative(folder).generic_u8string();
        return std::string(relative.begin(), relative.end());
    };
    std::map<std::string, const RemoteFileRecord*> by_path;
    for (const RemoteFileRecord* record : job.files) by_path[record->path] = record;
    std::vector<ReportFile> files;
    for (const FileOutcome& outcome : outcomes) {
        ReportFile file;
        // Stands only when the remote path is not in the card's listing; otherwise the path on the
        // card replaces it.
        file.path = shown(outcome.target);
        if (const auto it = by_path.find(outcome.remote_path); it != by_path.end()) {
            file.path = card_relative_path(job, *it->second);
            file.size = it->second->size;
            file.mtime = it->second->mtime;
        }
        // `hashes` is looked up by the path below the folder in this same form. A file without an
        // entry simply gets no checksum.
        const std::string local = shown(outcome.target);
        if (const auto hash = hashes.find(local); hash != hashes.end()) {
            file.checksum = hash->second;
        }
        // Skip has to be tested first: landed() is false for it too, so the next branch would call
        // the file "not copied". The last two branches tell apart a file whose local path differs
        // from its path on the card.
        if (outcome.action == TransferAction::Skip) {
            file.outcome = "already there";
        } else if (!landed(completed, outcome)) {
            file.outcome = "not copied";
        } else if (outcome.action == TransferAction::RenameCopy) {
            file.outcome = "stored beside as " + local;
        } else if (local != file.path) {
            file.outcome = "copied as " + local;
        } else {
            file.outcome = "copied";
        }
        files.push_back(std::move(file));
    }
    return files;
}

void VolumeCopy::_start_card() {
    _job.started_at = epoch_seconds();
    _hooks.emit_service_state(ServicePhase::Scanning);
    _hooks.emit_card_started(_job.volume_name);
    // Starts from a blank JobProgress so nothing of the previous card remains. The volume name
    // must be set here, since progress events are held back while it is empty.
    _update_job([&](JobProgress& progress) {
        progress = JobProgress{};
        progress.volume = _job.volume_name;
    });
    // The event from _update_job may fall within the time limit of an earlier one; this one always
    // passes it.
    _emit_card_progress(true);
    _trace_volume_bytes();
}

// The first cause that applies decides the result: the failure passed in, then the kept line, then
// an incomplete job. A stop counts only in the last case, so a card that completed before the stop
// is still recorded as copied.
void VolumeCopy::_end_card(std::optional<std::string> failure) {
    CardResult result = CardResult::Copied;
    std::string reason;
    if (failure) {
        result = CardResult::Failed;
        reason = std::move(*failure);
    } else if (!_job.kept_line.empty()) {
        result = CardResult::Failed;
        reason = _job.kept_line;
    } else if (!_job.completed) {
        if (_stop.stop_requested()) {
            result = CardResult::Stopped;
        } else {
            result = CardResult::Failed;
            reason = _job.last_error;
        }
    }
    _trace_volume_bytes();
    // Must come before the reset on the next step: once the volume name is cleared, no card event
    // is sent, not even a forced one.
    _emit_card_progress(true);
    _update_job([](JobProgress& progress) { progress = JobProgress{}; });
    CardRecord card = card_record_of(_job, result, std::move(reason), epoch_seconds());
    card.destinations = _destination_results();

    OffloadReport report;
    report.project = _job.config.profile_name;
    report.project_id = _job.config.profile_id;
    report.station = _job.login.host;
    {
        std::lock_guard lock(_speed_trace_lock);
        const auto& trace = _speed_trace;
        // Each pair of neighbouring samples gives one speed, placed at the later sample's time
        // since the start. Samples of 0 bytes at 0 s, 50 at 1 s and 250 at 3 s give 50 bytes/s at
        // 1 s and 100 bytes/s at 3 s. Fewer than two samples give none.
        for (std::size_t i = 1; i < trace.size(); ++i) {
            const double seconds = trace[i].first - trace[i - 1].first;
            // Two samples with the same time have no speed; dividing would be by zero.
            if (seconds <= 0.0) continue;
            const auto bytes = static_cast<double>(trace[i].second - trace[i - 1].second);
            report.speed_samples.emplace_back(trace[i].first - trace.front().first,
                                              std::max(bytes, 0.0) / seconds);
        }
    }
    // Each destination's report tells its own files; the card's facts and
    // every destination's result are the same in all of them.
    const auto write_report = [&](const fs::path& folder,
                                  const OffloadReport& report) -> std::string {
        std::error_code error;
        if (!fs::is_directory(folder, error)) return {};
        try {
            const std::string path = platform::path_to_utf8(write_offload_report(folder, report));
            _hooks.emit_log(fmt::format("Offload report for {}: {}", _job.volume_name, path));
            return path;
        } catch (const std::exception& e) {
            _hooks.emit_log(
                fmt::format("Warning: the offload report for {} could not be written: {}",
                            _job.volume_name, e.what()));
            return {};
        }
    };
    // Copied before `report_path` is known: the path reaches the saved record and the finished
    // event, not this copy.
    report.card = card;
    report.files = report_files_of(_job);
    // Index 0 is the first destination. The failure text is looked up only after
    // _destination_failed(0), as at() throws for a missing key. A destination that failed for
    // another reason still gets its report.
    if (!_destination_failed(0) || _job.destination_failures.at(0) != DESTINATION_NOT_MOUNTED_TEXT)
        card.report_path = write_report(_job.local_dest, report);
    for (std::size_t i = 0; i < _job.more_destinations.size(); ++i) {
        const CardDestination& destination = _job.more_destinations[i];
        // A missing drive's folder is never written into.
        const auto failed = _job.destination_failures.find(i + 1);
        if (!destination.present || (failed != _job.destination_failures.end() &&
                                     failed->second == DESTINATION_NOT_MOUNTED_TEXT)) {
            continue;
        }
        // A separate copy per destination, so that its folder and files do not carry over into the
        // next one's report.
        OffloadReport own = report;
        own.card.local_folder = platform::path_to_utf8(destination.local_dest);
        own.files = report_files_of(_job, destination.outcomes, destination.local_dest,
                                    destination.hashes, destination.completed);
        write_report(destination.local_dest, own);
    }
    // Saved before the event, so a listener that reads the history when the card finishes can find
    // this card in it.
    _save_card_record(card);
    _hooks.emit_card_finished(card);
}

std::vector<DestinationResult> VolumeCopy::_destination_results() const {
    // With a single destination the list stays empty; the card's own result says it all.
    if (_job.more_destinations.empty()) return {};
    const auto result_of = [this](std::size_t index, bool completed, bool verified) {
        // A recorded failure outranks the flags: its text is shown even where the destination is
        // marked completed or verified.
        if (const auto failed = _job.destination_failures.find(index);
            failed != _job.destination_failures.end()) {
            return failed->second;
        }
        if (!completed) return std::string("not finished");
        return std::string(verified ? "verified" : "copied");
    };
    std::vector<DestinationResult> results;
    // The first entry is the first destination, named by the folder above the card's own, and the
    // others follow in their order.
    results.push_back({platform::path_to_utf8(_job.local_dest.parent_path()),
                       result_of(0, _job.completed, _job.verified)});
    for (std::size_t i = 0; i < _job.more_destinations.size(); ++i) {
        const CardDestination& destination = _job.more_destinations[i];
        results.push_back(
            {destination.root, result_of(i + 1, destination.completed, destination.verified)});
    }
    return results;
}

void VolumeCopy::_save_card_record(const CardRecord& card) const {
    const std::string& profile_id = _job.config.profile_id;
    // The history is kept per profile, so without a profile id there is nowhere to append.
    if (profile_id.empty()) return;
    try {
        append_card_record(card_history_path(get_app_dir(), profile_id), card);
    } catch (const std::exception& e) {
        _hooks.emit_log(fmt::format("Warning: the record of {} could not be saved: {}",
                                    _job.volume_name, e.what()));
    }
}

}  // namespace tavrel
