#pragma once

// One volume's copy: what it copies, where to, whom it reports to, and how
// far it has come. Made once per volume by the service cycle, handed to the
// transfer and shared by its attempts.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/card_history.hpp"
#include "core/local_names.hpp"
#include "core/offload_report.hpp"
#include "core/saas_client.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/file_planner.hpp"
#include "core/sync_engine/scan_parser.hpp"
#include "core/sync_engine/session_reports.hpp"

namespace tavrel {

// What became of one planned file.
struct FileOutcome {
    std::string remote_path;
    std::filesystem::path target;
    TransferAction action = TransferAction::Copy;
    std::int64_t bytes_written = 0;
    std::uint64_t resumed_from = 0;  // where the copy took up an interrupted one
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

// The record's path below the volume root as the operator reads it.
std::string card_relative_path(const VolumeJob& job, const RemoteFileRecord& record);

// The records the transfers copy (files the exclusion rules keep, in scan
// order) into job.files, with their total (at least 1).
void select_job_files(VolumeJob& job);

// Throws RuntimeError naming the first file of the current attempt's
// outcomes that is not on disk as a regular file under its planned name: a
// card is ejected only when every file it holds is.
void check_files_on_disk(const VolumeJob& job);

}  // namespace tavrel
