#pragma once

// One card's offload from its scan to its record: the plan and each file's
// outcome, the attempts of its transports and their retries, the stop, the
// manifest seal, the eject, the reports and the card record. The service
// makes one per card it finds and lets it run to its end.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/sync_engine.hpp"
#include "core/sync_engine/transfer.hpp"
#include "core/sync_engine/volume_job.hpp"

namespace tavrel {

class VolumeCopy final : public ProgressSink {
public:
    VolumeCopy(SyncEngine::Impl& engine, VolumeJob job);

    VolumeJob& job() { return _job; }

    // The card's whole offload: scan, reporting session, its folder, the
    // transfer and the card's end. A failure of any kind ends this card
    // alone.
    void offload(std::vector<std::unique_ptr<Transport>> transports, std::stop_token stop);

    // The copy of the scanned card: each transport in turn until one
    // finishes (the Windows fall-back from rsync to SFTP), each with up to
    // NETWORK_RETRY_ATTEMPTS attempts.
    TransferOutcome transfer(std::vector<std::unique_ptr<Transport>> transports,
                             std::stop_token stop);

    // --- ProgressSink ----------------------------------------------------
    const std::string& volume_name() const override { return _job.volume_name; }
    const std::filesystem::path& local_folder() const override { return _job.local_dest; }
    void attempt_started() override;
    PlannedFile plan(const RemoteFileRecord& record, LocalWriter& writer) override;
    void record(PlannedFile& file) override;
    void skipped(const PlannedFile& file) override;
    void copy_starting(const PlannedFile& file) override;
    std::function<void(std::int64_t)> file_progress(std::int64_t expected_size) override;
    bool finish_file(LocalWriter& writer, FileSink&& sink, const PlannedFile& file,
                     std::optional<std::int64_t> remote_size_now) override;
    void copied(const PlannedFile& file, std::int64_t written) override;
    void line(const std::string& text) override;
    void percent(std::optional<double> file, std::optional<double> total) override;
    void bytes_placed(std::int64_t bytes) override;
    void report_progress() override;

private:
    // The attempts of one transport, with the pause between two.
    TransferOutcome _sync_volume_transfer(Transport& transport, const std::stop_token& stop);
    // What follows an attempt that got every file: the files take their
    // names and are checked on disk, the manifest is sealed, the volume
    // reported copied and ejected.
    void _finish_transfer(LocalWriter& writer, const std::stop_token& stop);
    TransferOutcome _handle_transfer_interrupt();
    void _finalize_volume_sync_success(std::int64_t parsed_total_bytes);
    // Hashes what the copy left in place, records what the card's attempts
    // wrote (`written`) and writes the card's next manifest generation.
    // Throws RuntimeError: a mismatch, a stop, or a manifest that cannot be
    // written.
    void _seal_volume_manifest(const std::vector<WrittenFile>& written,
                               const std::stop_token& stop);
    // Keeps what an attempt's writer proved, for the seal after a later
    // attempt: that one skips the files this one finished.
    void _keep_written(const LocalWriter& writer);
    std::vector<WrittenFile> _written_by_attempts() const;
    void _retry_pause() const;

    // The card's start (its clock, speed trace and the staged files a crash
    // left) and its end: record, offload report and on_card_finished.
    // `failure` names why it failed when the transfer could not say so.
    void _start_card();
    void _end_card(std::optional<std::string> failure);
    // A card that failed outside its transfer's attempts (its folder cannot
    // be made, an error no attempt caught): the line, the failure report and
    // the card's end.
    void _fail_card(const std::string& reason);
    // Adds the card to its project's record of cards in the application
    // folder, whoever runs the engine (the window or tavrel-cli).
    void _save_card_record(const CardRecord& card) const;
    void _open_reporting_session();

    SyncEngine::Impl& _engine;
    VolumeJob _job;
    // Every file the card's attempts wrote and proved, by final path.
    std::map<std::filesystem::path, WrittenFile> _written;
};

}  // namespace tavrel
