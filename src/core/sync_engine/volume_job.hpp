#pragma once

// One volume's copy: what it copies, where to, whom it reports to, and how
// far it has come. Made once per volume by the service cycle, handed to the
// transfer and shared by its attempts.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/card_history.hpp"
#include "core/config/destinations.hpp"
#include "core/local_names.hpp"
#include "core/offload_report.hpp"
#include "core/saas_client.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/file_planner.hpp"
#include "core/sync_engine/scan_parser.hpp"
#include "core/sync_engine/session_reports.hpp"
#include "core/sync_engine/ssh_settings.hpp"

namespace tavrel {

// What became of one planned file.
struct FileOutcome {
    std::string remote_path;
    std::filesystem::path target;
    TransferAction action = TransferAction::Copy;
    std::int64_t bytes_written = 0;
    std::uint64_t resumed_from = 0;  // where the copy took up an interrupted one
};

// A drive the card is copied to besides the local folder.
struct CardDestination {
    std::string root;                  // the destination as the operator added it
    std::filesystem::path local_dest;  // <destination>/<volume>
    bool present = true;               // its folder is still on the drive it was added on
    std::optional<LocalNamer> namer;   // made on first use, as the job's
    // One entry per file planned for it in the current attempt, in order.
    std::vector<FileOutcome> outcomes;
    bool completed = false;  // every planned file on disk and its manifest sealed
    bool verified = false;
    std::map<std::string, std::string> hashes;  // as the job's, for its own folder
};

struct VolumeJob {
    VolumeJob(std::string volume, std::filesystem::path dest, RuntimeConfig runtime_config)
        : volume_name(std::move(volume)),
          local_dest(std::move(dest)),
          config(std::move(runtime_config)),
          login(config) {}
    // `files` points into `remote_files`: a copy would point into the
    // original, while a move keeps the vector's buffer and so stays right.
    VolumeJob(const VolumeJob&) = delete;
    VolumeJob& operator=(const VolumeJob&) = delete;
    VolumeJob(VolumeJob&&) = default;
    VolumeJob& operator=(VolumeJob&&) = default;

    std::string volume_name;
    std::filesystem::path local_dest;  // <local root>/<volume>
    RuntimeConfig config;
    engine_detail::SshSettings login;
    std::vector<RemoteFileRecord> remote_files;  // as the scan listed them

    ReporterPtr reporter;
    std::string session_id;  // empty: no session, or it was failed
    std::string sync_start_iso;
    std::int64_t generation = 0;  // of the progress reports that belong to it
    bool start_sent = false;      // the "start" event went to the server

    // The files the transfer sets out to copy and their bytes (at least 1).
    std::vector<const RemoteFileRecord*> files;
    std::int64_t total_bytes = 1;
    // Bytes counted as done in the current attempt.
    std::int64_t bytes_done = 0;
    // One entry per planned file of the current attempt, in order.
    std::vector<FileOutcome> outcomes;
    // The operator's text of the latest failed attempt.
    std::string last_error;
    // The local names of the card's files, made on first use for the
    // engine's platform and kept for the whole volume.
    std::optional<LocalNamer> namer;

    // The destinations after the local folder (destination 0); a card is
    // ejected only when every one of them holds it verified.
    std::vector<CardDestination> more_destinations;
    // Why a destination takes no more of this card, by destination (0 the
    // local folder), in the words that follow its folder in the operator's
    // line ("is not mounted").
    std::map<std::size_t, std::string> destination_failures;
    // Why the destinations after the local folder are not known (their
    // settings cannot be read); the card then stays on the station.
    std::string destinations_unknown;
    // The line that tells why the card stays on the station; empty unless a
    // destination failed.
    std::string kept_line;

    // The card's end, as the operator's record and its report tell it.
    std::int64_t started_at = 0;  // seconds since the epoch
    bool completed = false;       // copied in full and its manifest sealed
    bool ejected = false;
    // Every file of the manifest on disk equals a hash taken before (its
    // copy's stream, or an earlier manifest).
    bool verified = false;
    // The manifest's XXH3-128 of each file, by path below the card's folder.
    std::map<std::string, std::string> hashes;

    bool reporting() const { return reporter && reporter->enabled() && !session_id.empty(); }
};

// A local path below the job's volume folder as the operator reads it, with
// "/" between its parts.
std::string display_path(const VolumeJob& job, const std::filesystem::path& local_path);

// The planned path as the reporting server records it: absolute, links
// resolved as far as they exist.
std::string resolved_path_text(const std::filesystem::path& path);

// The card's record once its volume has ended with `result` (Copied turns
// into NothingNew when no file was copied).
CardRecord card_record_of(const VolumeJob& job, CardResult result, std::string reason,
                          std::int64_t ended_at);
// The report's line of each planned file, in the job's order.
std::vector<ReportFile> report_files_of(const VolumeJob& job);
// The same of one destination's outcomes below its card folder, with the
// hashes of its manifest; `completed`: every planned file is in place.
std::vector<ReportFile> report_files_of(const VolumeJob& job,
                                        const std::vector<FileOutcome>& outcomes,
                                        const std::filesystem::path& folder,
                                        const std::map<std::string, std::string>& hashes,
                                        bool completed);

// The record's path below the volume root as the operator reads it.
std::string card_relative_path(const VolumeJob& job, const RemoteFileRecord& record);

// The records the transfers copy (files the exclusion rules keep, in scan
// order) into job.files, with their total (at least 1).
void select_job_files(VolumeJob& job);

// Throws RuntimeError naming the first file of the current attempt's
// outcomes that is not on disk as a regular file under its planned name: a
// card is ejected only when every file it holds is.
void check_files_on_disk(const std::vector<FileOutcome>& outcomes);

// The further destinations of a card of `volume_name`: each added
// destination's folder for the card, and whether its drive is there.
std::vector<CardDestination> card_destinations(std::span<const Destination> destinations,
                                               const std::string& volume_name,
                                               platform::Platform platform);

// "Card A001 kept on the station: destination /Volumes/Shuttle is not
// mounted.", naming every failed destination.
std::string kept_on_station_line(const VolumeJob& job);

}  // namespace tavrel
