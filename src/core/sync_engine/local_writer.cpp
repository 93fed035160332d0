#include "core/sync_engine/local_writer.hpp"

#include <fmt/format.h>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/platform/platform.hpp"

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
    _written += static_cast<std::int64_t>(bytes.size());
}

FileSink LocalWriter::open(const fs::path& target, std::string remote_path,
                           std::int64_t expected_size, std::int64_t remote_mtime) {
    fs::create_directories(target.parent_path());
    return FileSink(std::make_unique<platform::StagedFile>(target, _flush_to_disk),
                    std::move(remote_path), expected_size, remote_mtime);
}

void LocalWriter::finish(FileSink&& sink) {
    if (sink._written != sink._expected_size) {
        throw RuntimeError(fmt::format("Size mismatch for {}: expected {} bytes, received {}.",
                                       sink._remote_path, sink._expected_size, sink._written));
    }
    apply_remote_mtime(sink._staged->temp_path(), sink._remote_mtime);
    _batch.add(std::move(sink._staged));
    if (_batch.size() >= COMMIT_BATCH_FILES || _batch.bytes() >= COMMIT_BATCH_BYTES) {
        _batch.commit_in_background();
    }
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
