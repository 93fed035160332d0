#include "core/sync_engine/local_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/read_back.hpp"

namespace tavrel {

namespace fs = std::filesystem;

// Reads a file back from the disk on its own thread while the file is still
// written, one step at a time, up to the last whole step that the writer
// reported. What it read is hashed; the check after the flush goes
// on from where it stopped.
class ReadBehind {
public:
    ReadBehind(std::filesystem::path path, const platform::FileReader& reader, std::uint64_t step,
               std::stop_token copy_stop)
        : _path(std::move(path)),
          _reader(reader),
          _step(step),
          _thread([this](std::stop_token stop) { _run(stop); }),
          _stop(_thread.get_stop_source()),
          _copy_stop(std::move(copy_stop), [this] { _stop.request_stop(); }) {}
    ReadBehind(const ReadBehind&) = delete;
    ReadBehind& operator=(const ReadBehind&) = delete;
    // Stops the reading and waits for the thread.
    ~ReadBehind() = default;

    // The writer has written this many bytes of the file in all.
    void written(std::uint64_t total) {
        bool whole_step_more = false;
        {
            std::lock_guard lock(_lock);
            whole_step_more = total / _step != _written / _step;
            _written = total;
        }
        // Stretches are whole steps from the start, so only a step boundary
        // passed can give the reader more to do.
        if (whole_step_more) _wake.notify_one();
    }

    // Takes no new stretch, waits for the one under way and hands over what
    // was read: the hash of the bytes before `offset`. Throws what the
    // reading met.
    struct Done {
        checksum::Xxh128Hasher hasher;
        std::uint64_t offset = 0;
    };
    Done finish() {
        {
            std::lock_guard lock(_lock);
            _finishing = true;
        }
        _wake.notify_one();
        if (_thread.joinable()) _thread.join();
        if (_error) std::rethrow_exception(_error);
        return Done{std::move(_hasher), _offset};
    }

private:
    void _run(std::stop_token stop) {
        try {
            for (;;) {
                std::uint64_t end = 0;
                {
                    std::unique_lock lock(_lock);
                    const bool ready = _wake.wait(
                        lock, stop, [&] { return _finishing || _written - _offset >= _step; });
                    if (!ready || _finishing) return;
                    end = _written - (_written - _offset) % _step;
                }
                // Only this thread moves `_offset` and feeds `_hasher`; finish()
                // reads them after the join.
                const std::uint64_t want = end - _offset;
                std::uint64_t got = 0;
                const bool complete = _reader.read(
                    _path, platform::FileRange{_offset, want},
                    [&](std::span<const char> bytes) {
                        _hasher.update(bytes);
                        got += bytes.size();
                    },
                    stop);
                _offset += got;
                if (!complete || got != want) return;
            }
        } catch (...) {
            _error = std::current_exception();
        }
    }

    const std::filesystem::path _path;
    const platform::FileReader& _reader;
    const std::uint64_t _step;
    std::mutex _lock;
    std::condition_variable_any _wake;
    std::uint64_t _written = 0;
    bool _finishing = false;
    checksum::Xxh128Hasher _hasher;
    std::uint64_t _offset = 0;
    std::exception_ptr _error;
    std::jthread _thread;
    // The thread's own stop, shared, so that the copy's stop can reach it
    // while finish() joins the thread.
    std::stop_source _stop;
    std::stop_callback<std::function<void()>> _copy_stop;  // after what it stops
};

namespace {

// Reads a finished file back from where `behind`, if any, got to. Answers
// the hash of all its bytes, or nothing when a stop ended the reading.
std::optional<std::string> read_back_rest(const platform::FileReader& reader, const fs::path& path,
                                          std::unique_ptr<ReadBehind> behind,
                                          const std::stop_token& stop) {
    ReadBehind::Done done;
    if (behind) done = behind->finish();
    if (stop.stop_requested()) return std::nullopt;
    const bool complete = reader.read(
        path, platform::FileRange{done.offset, 0},
        [&done](std::span<const char> bytes) { done.hasher.update(bytes); }, stop);
    if (!complete) return std::nullopt;
    return done.hasher.hex();
}

}  // namespace

// Reads finished files back on a few threads of its own, in the order they
// were handed over, while the copy goes on. Each read first brings the
// file's pages to the device and then reads the device (read_back.hpp), so
// it proves the same as a read after the batch flush, and several at once
// keep the device busy where one would wait on each read in turn.
class ReadBackQueue {
public:
    using Result = std::future<std::optional<std::string>>;

    ReadBackQueue(const platform::FileReader& reader, std::size_t threads,
                  std::stop_token copy_stop)
        : _reader(reader), _copy_stop(std::move(copy_stop), [this] { _stop.request_stop(); }) {
        for (std::size_t i = 0; i < threads; ++i) _threads.emplace_back([this] { _run(); });
    }
    ReadBackQueue(const ReadBackQueue&) = delete;
    ReadBackQueue& operator=(const ReadBackQueue&) = delete;
    // Ends the readings under way; what still waits is settled as stopped.
    ~ReadBackQueue() {
        {
            std::lock_guard lock(_lock);
            _closing = true;
        }
        _stop.request_stop();
        _wake.notify_all();
        _threads.clear();
    }

    // Ends the readings under way and those still to come.
    void stop() { _stop.request_stop(); }

    Result add(fs::path path, std::unique_ptr<ReadBehind> behind) {
        Job job{std::move(path), std::move(behind), {}};
        Result result = job.done.get_future();
        {
            std::lock_guard lock(_lock);
            _jobs.push_back(std::move(job));
        }
        _wake.notify_one();
        return result;
    }

private:
    struct Job {
        fs::path path;
        std::unique_ptr<ReadBehind> behind;
        std::promise<std::optional<std::string>> done;
    };

    void _run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(_lock);
                _wake.wait(lock, [this] { return _closing || !_jobs.empty(); });
                if (_jobs.empty()) return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            try {
                job.done.set_value(
                    read_back_rest(_reader, job.path, std::move(job.behind), _stop.get_token()));
            } catch (...) {
                job.done.set_exception(std::current_exception());
            }
        }
    }

    const platform::FileReader& _reader;
    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Job> _jobs;
    bool _closing = false;
    std::stop_source _stop;
    std::stop_callback<std::function<void()>> _copy_stop;  // after what it stops
    std::vector<std::jthread> _threads;                    // last: they use the fields above
};

FileSink::FileSink(LocalWriter& writer, fs::path target, std::string remote_path,
                   std::int64_t expected_size, std::int64_t remote_mtime, CopyChecks checks)
    : _writer(&writer),
      _target(std::move(target)),
      _remote_path(std::move(remote_path)),
      _expected_size(expected_size),
      _remote_mtime(remote_mtime),
      _checks(std::move(checks)) {}

FileSink::FileSink(FileSink&&) noexcept = default;
FileSink& FileSink::operator=(FileSink&&) noexcept = default;

FileSink::~FileSink() {
    // A finished file went to the writer; a moved-from sink holds nothing.
    if (_outputs.size() != 1 || !_outputs.front().staged || !_recorder || !_hasher ||
        _written > _expected_size) {
        return;
    }
    try {
        _record_progress();
        if (_recorder->recorded_length() > 0) _outputs.front().staged->keep();
    } catch (const std::exception& e) {
        // Without a sound record the staged file goes: nothing of it could
        // be trusted later.
        get_logger("sync_engine")
            .warning(fmt::format("The unfinished copy of {} cannot be kept for a later attempt: {}",
                                 _remote_path, e.what()));
    }
}

void FileSink::_record_progress() {
    _recorder->record(*_hasher, [this] { _outputs.front().staged->flush(); });
}

void FileSink::write(std::span<const char> bytes) {
    for (auto it = _outputs.begin(); it != _outputs.end();) {
        try {
            _write_to(*it, bytes);
            ++it;
        } catch (const std::exception& e) {
            // The healthy destinations go on at once; this one's staged file
            // goes with its output.
            _writer->_destination_failed(it->destination, e);
            it = _outputs.erase(it);
        }
    }
    if (_hasher) _hasher->update(bytes);
    _written += static_cast<std::int64_t>(bytes.size());
    if (_recorder && _recorder->due(*_hasher)) _record_progress();
}

void FileSink::_write_to(Output& output, std::span<const char> bytes) {
    output.staged->write(bytes.data(), bytes.size());
    if (!_hasher || _checks.read_back == nullptr || !_checks.read_behind) return;
    const auto written = static_cast<std::uint64_t>(_written) + bytes.size();
    if (!output.behind && written >= _checks.read_behind_from) {
        output.behind = std::make_unique<ReadBehind>(output.staged->temp_path(), *_checks.read_back,
                                                     _checks.read_behind_step, _checks.stop);
    }
    if (output.behind) output.behind->written(written);
}

std::string destination_failure_text(const std::exception& error) {
    if (dynamic_cast<const ReadBackMismatch*>(&error) != nullptr) {
        return "failed its read-back check";
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_code code = system->code();
        if (code == std::errc::no_space_on_device || code == std::errc::file_too_large)
            return "is full";
        if (code == std::errc::read_only_file_system || code == std::errc::permission_denied ||
            code == std::errc::operation_not_permitted) {
            return "is read-only";
        }
        if (code == std::errc::no_such_file_or_directory || code == std::errc::no_such_device ||
            code == std::errc::io_error) {
            return DESTINATION_NOT_MOUNTED_TEXT;
        }
    }
    return fmt::format("failed: {}", error.what());
}

std::string checksum_mismatch_message(const fs::path& target, std::string_view copied,
                                      std::string_view on_disk) {
    return fmt::format("Checksum mismatch for {}: xxh128 {} as copied, {} read back from disk.",
                       platform::path_to_utf8(target), copied, on_disk);
}

LocalWriter::LocalWriter(bool flush_to_disk, CopyChecks checks, std::size_t destinations)
    : _flush_to_disk(flush_to_disk),
      _checks(std::move(checks)),
      _destinations(std::max<std::size_t>(destinations, 1)) {
    if (_checks.hash && _checks.read_back != nullptr && _checks.read_behind) {
        _reading =
            std::make_unique<ReadBackQueue>(*_checks.read_back, READ_BACKS_IN_FLIGHT, _checks.stop);
    }
    for (std::size_t i = 0; i < _destinations; ++i) {
        _batches.push_back(std::make_unique<platform::StagedBatch>(
            flush_to_disk, [this](const platform::StagedFile& file) { _check(file); },
            [this](const platform::StagedFile& file) { _flushed(file); }));
    }
}

LocalWriter::~LocalWriter() {
    // A batch in flight may wait for read-backs: they end first, and its
    // files not yet proven go with the others not committed.
    if (_reading) _reading->stop();
    // The batches' flights check their files through the fields above.
    _batches.clear();
}

void LocalWriter::route(const fs::path& target, std::vector<CopyTarget> copies) {
    _routes.insert_or_assign(target, std::move(copies));
}

void LocalWriter::fail_destination(std::size_t destination, std::string reason) {
    std::lock_guard lock(_records_lock);
    _failures.try_emplace(destination, std::move(reason));
}

std::map<std::size_t, std::string> LocalWriter::failed_destinations() const {
    std::lock_guard lock(_records_lock);
    return _failures;
}

bool LocalWriter::_failed(std::size_t destination) const {
    std::lock_guard lock(_records_lock);
    return _failures.contains(destination);
}

void LocalWriter::_destination_failed(std::size_t destination, const std::exception& error) {
    {
        std::lock_guard lock(_records_lock);
        std::size_t healthy = 0;
        for (std::size_t i = 0; i < _destinations; ++i) {
            if (i != destination && !_failures.contains(i)) ++healthy;
        }
        if (healthy > 0) {
            _failures.try_emplace(destination, destination_failure_text(error));
            get_logger("sync_engine")
                .warning(fmt::format("Destination {} failed: {}", destination, error.what()));
            return;
        }
    }
    throw;
}

std::vector<CopyTarget> LocalWriter::_copies_of(const fs::path& target) const {
    const auto it = _routes.find(target);
    std::vector<CopyTarget> copies =
        it != _routes.end() ? it->second : std::vector<CopyTarget>{{0, target}};
    std::erase_if(copies, [this](const CopyTarget& copy) {
        return copy.destination >= _destinations || _failed(copy.destination);
    });
    return copies;
}

bool LocalWriter::holds(const fs::path& target) const {
    const auto it = _routes.find(target);
    if (it == _routes.end()) return _batches.front()->holds(target);
    return std::any_of(it->second.begin(), it->second.end(), [this](const CopyTarget& copy) {
        return copy.destination < _batches.size() && _batches[copy.destination]->holds(copy.path);
    });
}

void LocalWriter::commit() {
    for (std::size_t i = 0; i < _batches.size(); ++i) {
        try {
            _batches[i]->commit();
        } catch (const std::exception& e) {
            _destination_failed(i, e);
        }
    }
}

void LocalWriter::_flushed(const platform::StagedFile& file) {
    if (!_reading) return;
    std::lock_guard lock(_records_lock);
    const auto it = _finished.find(file.temp_path());
    if (it == _finished.end() || it->second.reading.valid() || it->second.file.xxh128.empty())
        return;
    it->second.reading = _reading->add(file.temp_path(), std::move(it->second.behind));
}

void LocalWriter::_check(const platform::StagedFile& file) {
    WrittenFile record;
    std::unique_ptr<ReadBehind> behind;
    ReadBackQueue::Result reading;
    {
        std::lock_guard lock(_records_lock);
        const auto it = _finished.find(file.temp_path());
        if (it == _finished.end()) return;
        record = it->second.file;
        behind = std::move(it->second.behind);
        reading = std::move(it->second.reading);
    }
    if (_checks.read_back != nullptr && !record.xxh128.empty()) {
        const std::optional<std::string> on_disk =
            reading.valid() ? reading.get()
                            : read_back_rest(*_checks.read_back, file.temp_path(),
                                             std::move(behind), _checks.stop);
        if (on_disk) {
            if (*on_disk != record.xxh128) {
                throw ReadBackMismatch(
                    checksum_mismatch_message(record.target, record.xxh128, *on_disk));
            }
            record.read_back = true;
        } else if (!_checks.stop.stop_requested()) {
            throw RuntimeError(
                fmt::format("Could not read back {}.", platform::path_to_utf8(record.target)));
        }
        // A stop ends the read-back, not the file: every byte arrived and is
        // on disk, so the file takes its name, recorded as not read back.
    }
    std::lock_guard lock(_records_lock);
    _finished.erase(file.temp_path());
    _written.push_back(std::move(record));
}

std::vector<WrittenFile> LocalWriter::written() const {
    std::lock_guard lock(_records_lock);
    return _written;
}

void LocalWriter::adopt_placed(std::span<const PlacedFile> files) {
    std::vector<fs::path> paths;
    for (const PlacedFile& file : files) {
        const auto facts = platform::stat_followed(file.target);
        if (!facts || !facts->regular) {
            throw RuntimeError(fmt::format("{} is not on disk after its copy.",
                                           platform::path_to_utf8(file.target)));
        }
        paths.push_back(file.target);
    }
    if (_flush_to_disk) platform::flush_placed_files(paths);
    const platform::FileReader& reader =
        _checks.read_back != nullptr ? *_checks.read_back : platform::uncached_file_reader();
    for (const PlacedFile& file : files) {
        WrittenFile record{file.target, 0, 0, file.remote_mtime, {}, false};
        if (_checks.hash) {
            checksum::Xxh128Hasher hasher;
            const bool complete = reader.read(
                file.target, [&hasher](std::span<const char> bytes) { hasher.update(bytes); },
                _checks.stop);
            if (!complete) return;
            record.size = static_cast<std::int64_t>(hasher.bytes_hashed());
            record.xxh128 = hasher.hex();
        } else {
            record.size = static_cast<std::int64_t>(fs::file_size(file.target));
        }
        std::lock_guard lock(_records_lock);
        _written.push_back(std::move(record));
    }
}

std::optional<ResumeDecision> LocalWriter::resume_decision(const fs::path& target,
                                                           const CardFile& card) const {
    if (!_checks.hash) return ResumeDecision{};
    // A copy to several destinations starts from zero: their staged files
    // would have to hold the same prefix, which nothing proves.
    const std::vector<CopyTarget> copies = _copies_of(target);
    if (copies.size() != 1) return ResumeDecision{};
    const platform::FileReader& reader =
        _checks.read_back != nullptr ? *_checks.read_back : platform::uncached_file_reader();
    return decide_resume(platform::StagedFile::temp_path_for(copies.front().path), card, reader,
                         _checks.stop);
}

FileSink LocalWriter::open(const fs::path& target, std::string remote_path,
                           std::int64_t expected_size, std::int64_t remote_mtime,
                           ResumeDecision resume) {
    const std::vector<CopyTarget> copies = _copies_of(target);
    const bool one = copies.size() == 1;
    const std::uint64_t offset = one && resume.resumes() && _checks.hash ? resume.offset : 0;
    FileSink sink(*this, target, remote_path, expected_size, remote_mtime, _checks);
    for (const CopyTarget& copy : copies) {
        try {
            fs::create_directories(copy.path.parent_path());
            auto staged = std::make_unique<platform::StagedFile>(copy.path, _flush_to_disk, offset);
            staged->set_companion(resume_record_path(staged->temp_path()));
            sink._outputs.push_back({copy.destination, std::move(staged), nullptr});
        } catch (const std::exception& e) {
            _destination_failed(copy.destination, e);
        }
    }
    if (!_checks.hash) return sink;
    if (offset > 0) {
        sink._hasher = std::move(resume.hasher);
        sink._written = static_cast<std::int64_t>(offset);
        sink._resumed_from = offset;
    } else {
        sink._hasher.emplace();
    }
    // Without the card file's time a rewritten file of the same size would
    // pass for the same one: such a copy is never resumed, nor recorded.
    if (one && remote_mtime > 0 && expected_size > 0) {
        sink._recorder.emplace(sink._outputs.front().staged->temp_path(), std::move(remote_path),
                               expected_size, remote_mtime, offset);
    }
    return sink;
}

bool LocalWriter::finish(FileSink&& sink, std::optional<std::int64_t> remote_size_now) {
    const bool changed = sink._written != sink._expected_size;
    // A resumed copy stands on the card file being the one recorded: one of
    // another size now is not that file.
    if (changed && sink._resumed_from > 0) remote_size_now.reset();
    if (changed) {
        // A read that came to its end with the wrong bytes is no interrupted
        // copy to go on with: the failed file leaves nothing.
        if (!remote_size_now) {
            sink._recorder.reset();
            throw RuntimeError(fmt::format("Size mismatch for {}: expected {} bytes, received {}.",
                                           sink._remote_path, sink._expected_size, sink._written));
        }
        if (sink._written < *remote_size_now) {
            sink._recorder.reset();
            throw RuntimeError(fmt::format("Incomplete copy of {}: received {} of its {} bytes.",
                                           sink._remote_path, sink._written, *remote_size_now));
        }
    }
    const std::string hash = sink._hasher ? sink._hasher->hex() : std::string();
    for (FileSink::Output& output : sink._outputs) {
        // A destination that failed meanwhile (a read-back of another file)
        // takes no more files.
        if (_failed(output.destination)) continue;
        platform::StagedFile& staged = *output.staged;
        staged.set_modification_time(sink._remote_mtime);
        Pending pending{WrittenFile{staged.final_path(), output.destination, sink._written,
                                    sink._remote_mtime, hash, false},
                        std::move(output.behind),
                        {}};
        // A file read back behind its writer goes on at once; a smaller one
        // that its batch flush will write out waits for that flush
        // (_flushed), so that the disk takes the batch's files in one go
        // rather than each reading thread writing out its own file first.
        if (_reading && !hash.empty() && (pending.behind || !_flush_to_disk))
            pending.reading = _reading->add(staged.temp_path(), std::move(pending.behind));
        {
            std::lock_guard lock(_records_lock);
            _finished[staged.temp_path()] = std::move(pending);
        }
        platform::StagedBatch& batch = *_batches[output.destination];
        try {
            batch.add(std::move(output.staged));
            if (batch.size() >= COMMIT_BATCH_FILES || batch.bytes() >= COMMIT_BATCH_BYTES) {
                batch.commit_in_background();
            }
        } catch (const std::exception& e) {
            // The error of this destination's batch in flight.
            _destination_failed(output.destination, e);
        }
    }
    sink._outputs.clear();
    return changed;
}

void apply_remote_mtime(const fs::path& local_path, std::int64_t mtime) {
    if (mtime <= 0) return;
    std::error_code error;
    if (!fs::is_regular_file(local_path, error)) return;
    if (const std::error_code why = platform::set_file_times(local_path, mtime)) {
        get_logger("sync_engine")
            .debug(fmt::format("Could not apply remote mtime to {}: {}",
                               platform::path_to_utf8(local_path), why.message()));
    }
}

}  // namespace tavrel
