// The volume job's paths and files, and the service's step for each card:
// its folder, its transports and the card's object that copies it.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/sftp/openssh.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/exclusion_rules.hpp"
#include "core/sync_engine/volume_copy.hpp"

namespace tavrel {

namespace fs = std::filesystem;

// Works on the path text alone and never touches the disk. With the card's folder /d/A001, the
// path /d/A001/CLIP/a.mov gives "CLIP/a.mov"; a path outside that folder would come out with ".."
// parts.
std::string display_path(const VolumeJob& job, const fs::path& local_path) {
    const auto relative = local_path.lexically_relative(job.local_dest).generic_u8string();
    return std::string(relative.begin(), relative.end());
}

// Filesystem errors do not throw here. The text falls back one step at a time: the path as given
// when it cannot be made absolute, the absolute path when its links cannot be resolved.
std::string resolved_path_text(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return platform::path_to_utf8(path);
    const fs::path resolved = fs::weakly_canonical(absolute, error);
    return platform::path_to_utf8(error ? absolute : resolved);
}

std::string card_relative_path(const VolumeJob& job, const RemoteFileRecord& record) {
    std::string joined;
    for (const auto& part : relative_volume_parts(record.path, job.volume_name)) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

// The chosen entries are pointers into job.remote_files, so this must run again whenever that
// vector is refilled or grows. Calling it again starts from an empty list.
void select_job_files(VolumeJob& job) {
    job.files.clear();
    std::int64_t total = 0;
    for (const auto& record : job.remote_files) {
        if (record.type != "File" || should_exclude_sync_path(record.path, job.volume_name)) {
            continue;
        }
        job.files.push_back(&record);
        total += record.size;
    }
    // A card with no files, or only empty ones, still totals 1, so a share of the total can be
    // worked out without dividing by zero.
    job.total_bytes = std::max<std::int64_t>(total, 1);
}

// Looks only at presence and file type and stops at the first file that fails; sizes and contents
// are not compared here. An empty list passes.
void check_files_on_disk(const std::vector<FileOutcome>& outcomes) {
    for (const FileOutcome& outcome : outcomes) {
        const auto facts = platform::stat_followed(outcome.target);
        if (facts && facts->regular) continue;
        throw RuntimeError(fmt::format("{} is not on disk as {}; the card stays in place.",
                                       outcome.remote_path,
                                       platform::path_to_utf8(outcome.target)));
    }
}

// Keeps the order of `destinations`. That order matters, because entry i here is destination i + 1
// in the job's failure map, where 0 is the local folder.
std::vector<CardDestination> card_destinations(std::span<const Destination> destinations,
                                               const std::string& volume_name,
                                               platform::Platform platform) {
    std::vector<CardDestination> cards;
    for (const Destination& destination : destinations) {
        CardDestination card;
        card.root = destination.folder;
        card.present = destination_present(destination);
        const fs::path root = platform::path_from_utf8(destination.folder);
        // A missing drive's folder is not looked into: its name is the card's.
        card.local_dest = card.present ? local_volume_folder(root, volume_name, platform).path
                                       : root / platform::path_from_utf8(volume_name);
        cards.push_back(std::move(card));
    }
    return cards;
}

// Expects at least one failed destination or a reason in destinations_unknown, since otherwise no
// reason follows the colon. The failure map is ordered, so the local folder comes first, then the
// others by number, and the unknown destinations last.
std::string kept_on_station_line(const VolumeJob& job) {
    std::vector<std::string> reasons;
    for (const auto& [index, reason] : job.destination_failures) {
        // local_dest already includes the card's own folder, so its parent is what the operator
        // chose. Failure 2 reads more_destinations[1], as the local folder takes number 0.
        const std::string root = index == 0 ? platform::path_to_utf8(job.local_dest.parent_path())
                                            : job.more_destinations[index - 1].root;
        reasons.push_back(fmt::format("destination {} {}", root, reason));
    }
    if (!job.destinations_unknown.empty()) {
        reasons.push_back(
            fmt::format("its further destinations are unknown: {}", job.destinations_unknown));
    }
    return fmt::format("Card {} kept on the station: {}.", job.volume_name,
                       fmt::join(reasons, "; "));
}

// ---------------------------------------------------------------------------
// Volume set-up

void SyncEngine::Impl::_sync_volume_rsync(const std::string& volume_name,
                                          const fs::path& local_root, const RuntimeConfig& config,
                                          const std::stop_token& stop) {
    const SyncEngineOptions& options = _state->_options;
    const LocalNamer::Target folder =
        local_volume_folder(local_root, volume_name, options.platform);
    // The folder can differ from the volume's name under the platform's naming rules, so the
    // operator is told where the card went.
    if (folder.renamed) {
        _hooks().emit_log(
            stored_as_line(volume_name, platform::path_to_utf8(folder.path.filename())));
    }
    VolumeJob job(volume_name, folder.path, config);
    // Unreadable destination settings do not stop the copy to the local folder. The reason is kept
    // in the job instead, and the card then stays on the station.
    try {
        job.more_destinations =
            card_destinations(load_extra_destinations(), volume_name, options.platform);
    } catch (const std::exception& error) {
        job.destinations_unknown = error.what();
    }
    // Ownership is shared with _state->_card, so anyone who took a copy of that pointer keeps the
    // card alive after it is cleared below. The job is moved in and must not be used from here on.
    auto card = std::make_shared<VolumeCopy>(_hooks(), options, _station(config), std::move(job));
    {
        std::lock_guard lock(_state->_card_lock);
        _state->_card = card;
    }
    // Clears the current card on each way out, also when offload or the making of the transports
    // throws. The lock matches the one taken when the card was published.
    engine_detail::AtScopeEnd no_current_card{[this] {
        std::lock_guard lock(_state->_card_lock);
        _state->_card.reset();
    }};
    card->offload(_state->_link.make_transports(config), stop);
    // A card that reached the local folder but missed another destination has a kept_line, so it
    // is not counted as copied in the cycle's summary.
    if (card->job().completed && card->job().kept_line.empty()) {
        _update_cycle_summary([&](CycleSummary& cycle) { cycle.copied.push_back(volume_name); });
    }
}

// The OpenSSH client is looked for only when the engine is Sftp, and at each call, so the label
// follows what is usable at that moment.
std::string_view transfer_engine_label(TransferEngine engine) {
    if (engine == TransferEngine::Rsync) return "rsync engine";
    if (engine == TransferEngine::Sftp && sftp::usable_openssh_client())
        return "SFTP engine over OpenSSH";
    return "SFTP engine";
}

}  // namespace tavrel
