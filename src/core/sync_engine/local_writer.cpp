#include "core/sync_engine/local_writer.hpp"

#include <fmt/format.h>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/read_back.hpp"

namespace tavrel {

namespace fs = std::filesystem;

FileSink::FileSink(std::unique_ptr<platform::StagedFile> staged, std::string remote_path,
                   std::int64_t expected_size, std::int64_t remote_mtime)
    : _staged(std::move(staged)),
      _remote_path(std::move(remote_path)),
      _expected_size(expected_size),
      _remote_mtime(remote_mtime) {}

void FileSink::write(std::span<const char> bytes) {
    _staged->write(bytes.data(), bytes.size());
    if (_hasher) _hasher->update(bytes);
    _written += static_cast<std::int64_t>(bytes.size());
}

std::string checksum_mismatch_message(const fs::path& target, std::string_view copied,
                                      std::string_view on_disk) {
    return fmt::format("Checksum mismatch for {}: xxh128 {} as copied, {} read back from disk.",
                       platform::path_to_utf8(target), copied, on_disk);
}

LocalWriter::LocalWriter(bool flush_to_disk, CopyChecks checks)
    : _flush_to_disk(flush_to_disk),
      _checks(std::move(checks)),
      _batch(flush_to_disk, [this](const platform::StagedFile& file) { _check(file); }) {}

void LocalWriter::_check(const platform::StagedFile& file) {
    WrittenFile record;
    {
        std::lock_guard lock(_records_lock);
        const auto it = _finished.find(file.temp_path());
        if (it == _finished.end()) return;
        record = it->second;
    }
    if (_checks.read_back != nullptr && !record.xxh128.empty()) {
        const auto on_disk =
            checksum::xxh128_of_file(file.temp_path(), *_checks.read_back, _checks.stop);
        if (!on_disk) {
            throw RuntimeError(fmt::format("Stopped while reading back {}.",
                                           platform::path_to_utf8(record.target)));
        }
        if (on_disk->xxh128 != record.xxh128) {
            throw RuntimeError(
                checksum_mismatch_message(record.target, record.xxh128, on_disk->xxh128));
        }
        record.read_back = true;
    }
    std::lock_guard lock(_records_lock);
    _finished.erase(file.temp_path());
    _written.push_back(std::move(record));
}

std::vector<WrittenFile> LocalWriter::written() const {
    std::lock_guard lock(_records_lock);
    return _written;
}

FileSink LocalWriter::open(const fs::path& target, std::string remote_path,
                           std::int64_t expected_size, std::int64_t remote_mtime) {
    fs::create_directories(target.parent_path());
    FileSink sink(std::make_unique<platform::StagedFile>(target, _flush_to_disk),
                  std::move(remote_path), expected_size, remote_mtime);
    if (_checks.hash) sink._hasher.emplace();
    return sink;
}

bool LocalWriter::finish(FileSink&& sink, std::optional<std::int64_t> remote_size_now) {
    const bool changed = sink._written != sink._expected_size;
    if (changed && !remote_size_now) {
        throw RuntimeError(fmt::format("Size mismatch for {}: expected {} bytes, received {}.",
                                       sink._remote_path, sink._expected_size, sink._written));
    }
    if (changed && sink._written < *remote_size_now) {
        throw RuntimeError(fmt::format("Incomplete copy of {}: received {} of its {} bytes.",
                                       sink._remote_path, sink._written, *remote_size_now));
    }
    apply_remote_mtime(sink._staged->temp_path(), sink._remote_mtime);
    {
        std::lock_guard lock(_records_lock);
        _finished[sink._staged->temp_path()] =
            WrittenFile{sink.target(), sink._written, sink._remote_mtime,
                        sink._hasher ? sink._hasher->hex() : std::string(), false};
    }
    _batch.add(std::move(sink._staged));
    if (_batch.size() >= COMMIT_BATCH_FILES || _batch.bytes() >= COMMIT_BATCH_BYTES) {
        _batch.commit_in_background();
    }
    return changed;
}

void apply_remote_mtime(const fs::path& local_path, std::int64_t mtime) {
    if (mtime <= 0) return;
    std::error_code error;
    if (!fs::is_regular_file(local_path, error)) return;
    if (const std::error_code why = platform::set_file_times(local_path, mtime)) {
        get_logger("sync_engine")
            .debug(fmt::format("Could not apply remote mtime to {}: {}", local_path.string(),
                               why.message()));
    }
}

}  // namespace tavrel
