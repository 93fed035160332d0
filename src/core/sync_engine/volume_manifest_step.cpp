// Before a card is ejected: the checksums of every file its copy wrote or
// found in place go into the folder's ASC MHL manifest. A file found in
// place whose bytes no longer match the manifest, or a manifest that cannot
// be written, fails the volume, which then stays mounted.

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/mhl/volume_manifest.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/read_back.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/volume_copy.hpp"
#include "tavrel/version.hpp"

namespace tavrel {

namespace fs = std::filesystem;

// `recorded` and `on_disk` are both hashes in `format`: the first is the manifest's, the second
// was computed from the file just now.
std::string manifest_mismatch_message(const fs::path& target, std::string_view format,
                                      std::string_view recorded, std::string_view on_disk) {
    return fmt::format("Checksum mismatch for {}: {} {} in the ASC MHL manifest, {} on disk now.",
                       platform::path_to_utf8(target), format, recorded, on_disk);
}

std::string manifest_written_message(std::string_view volume_name, std::size_t verified,
                                     std::size_t files, const fs::path& manifest) {
    return fmt::format("Checksums for {}: {} of {} file(s) verified; ASC MHL manifest {}",
                       volume_name, verified, files, platform::path_to_utf8(manifest));
}

// A reader set in the options wins over the platform's uncached one. The result is a reference, so
// the option's reader must outlive its use by this card.
const platform::FileReader& VolumeCopy::_file_reader() const {
    const auto* reader = _options.file_reader;
    return reader != nullptr ? *reader : platform::uncached_file_reader();
}

CopyChecks VolumeCopy::_copy_checks(const std::stop_token& stop) const {
    CopyChecks checks;
    checks.hash = _options.hash_copies;
    // Reading back needs a hash to compare with, so the option has no effect while hashing is off.
    if (checks.hash && _options.read_back_copies) checks.read_back = &_file_reader();
    checks.read_behind = platform::reads_back_while_written();
    checks.stop = stop;
    return checks;
}

// Each outcome takes one of two ways into the manifest: a file merely found in place is hashed
// from disk, a file this card wrote is recorded with the hash from its copy. The manifest is
// written only after every outcome has passed, so a mismatch, a stop or a missing checksum leaves
// no new generation behind.
VolumeCopy::Seal VolumeCopy::_seal_volume_manifest(const fs::path& folder,
                                                   const std::vector<FileOutcome>& outcomes,
                                                   const std::vector<WrittenFile>& written,
                                                   const std::stop_token& stop) {
    // With hashing off no manifest is made and nothing is thrown; the seal comes back unverified
    // and without hashes, which callers must not take for a failure.
    if (!_options.hash_copies) return {};
    // Taken once, so all entries and the manifest itself carry the same time however long the
    // hashing lasts.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const platform::FileReader& reader = _file_reader();
    mhl::VolumeManifest manifest(folder, {std::string(tavrel::TAVREL_VERSION), ""});

    std::vector<std::string> mismatches;
    // No result means the hashing was stopped, which ends the seal at once. A mismatch is only
    // logged and collected, so the operator sees every damaged file and not just the first.
    const auto judge = [&](const std::optional<mhl::PresentFile>& present, const fs::path& target) {
        if (!present) {
            throw RuntimeError(
                fmt::format("Stopped while hashing {}.", platform::path_to_utf8(target)));
        }
        if (present->action != mhl::HashAction::Failed) return;
        const std::string line =
            manifest_mismatch_message(target, present->format, present->recorded, present->found);
        _hooks.emit_log("Error: " + line);
        engine_detail::diagnostic_line(line, "sync_engine", "ERROR");
        mismatches.push_back(line);
    };

    // Both maps hold pointers, into the job's scanned records and into `written`, so neither may
    // change during the loop. They let each outcome be matched by its path on the card and by its
    // final path on disk.
    std::map<std::string, const RemoteFileRecord*> card_file;
    for (const RemoteFileRecord* record : _job.files) card_file[record->path] = record;
    std::map<fs::path, const WrittenFile*> by_target;
    for (const WrittenFile& file : written) by_target[file.target] = &file;
    for (const FileOutcome& outcome : outcomes) {
        const auto listed = card_file.find(outcome.remote_path);
        const RemoteFileRecord card =
            listed == card_file.end() ? RemoteFileRecord{} : *listed->second;
        // Suppose attempt one writes a 500-byte clip and then fails on the next file. Attempt two
        // skips the clip; its size and time still match the card, so the first proof is used
        // without hashing it again. Had the card's file become 600 bytes, the skipped clip would
        // be hashed from disk instead.
        const auto it = by_target.find(outcome.target);
        // A file an earlier attempt of this card wrote is skipped by the
        // later one: it keeps the proof it got when it was written, as long
        // as it is still that card file.
        const bool written_before = it != by_target.end() && it->second->size == card.size &&
                                    it->second->remote_mtime == card.mtime;
        if (outcome.action == TransferAction::Skip && !written_before) {
            judge(manifest.check_present(outcome.target, card.mtime, reader, stop, now),
                  outcome.target);
            continue;
        }
        // Never a card sealed around a copy that left no checksum.
        if (it == by_target.end()) {
            throw RuntimeError(
                fmt::format("{} has no checksum of its copy; the card stays in place.",
                            platform::path_to_utf8(outcome.target)));
        }
        // Size and time come from the moment of writing, so the entry describes the same bytes
        // that the hash was taken from.
        const WrittenFile& file = *it->second;
        manifest.record_copy(file.target, static_cast<std::uint64_t>(file.size), file.remote_mtime,
                             file.xxh128, file.read_back, now);
    }
    // Thrown before the write, so a damaged file never enters a new manifest generation. The error
    // carries the first mismatch only; the others are already in the log.
    if (!mismatches.empty()) throw RuntimeError(mismatches.front());

    // Whatever goes wrong while writing or reading back the result becomes one RuntimeError that
    // names the card, the kind callers are told to expect.
    try {
        const fs::path path = manifest.write(now);
        _hooks.emit_log(manifest_written_message(_job.volume_name, manifest.verified_count(),
                                                 manifest.file_count(), path));
        Seal seal;
        // One unproven file is enough to deny the seal: 3 of 3 verified passes, 2 of 3 does not,
        // even when none failed. The manifest is written in both cases.
        seal.verified =
            manifest.failed_count() == 0 && manifest.verified_count() == manifest.file_count();
        for (const mhl::FileHash& hash : manifest.hashes()) seal.hashes[hash.path] = hash.xxh128;
        return seal;
    } catch (const std::exception& e) {
        throw RuntimeError(fmt::format("ASC MHL manifest for {} could not be written: {}",
                                       _job.volume_name, e.what()));
    }
}

}  // namespace tavrel
