// Volume transfer over SFTP carried by the system's OpenSSH client. The
// attempts, plans, lines, reports and the local writer are those of the SSH
// library's transfer (sftp_transfer.cpp); only the reading differs: one ssh
// child per attempt, and the next files are opened and read while the
// current one streams.

#include "core/sync_engine/openssh_sftp_transfer.hpp"

#include <fmt/format.h>

#include <deque>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/sftp/openssh.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/ssh/remote_address.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/engine_internal.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using namespace engine_detail;

namespace {

// One planned file of the attempt, in scan order.
struct PlannedFile {
    const RemoteFileRecord* record;
    FilePlan plan;
    std::size_t outcome;  // index into job.outcomes
};

}  // namespace

// Plans the job's files as the reader asks for them and writes what it
// delivers. Files planned SKIP are settled in their turn, between the copies
// before and after them, so bytes and progress add up as on the SSH
// library's path.
class SyncEngine::Impl::OpenSshReceiver final : public sftp::Receiver {
public:
    OpenSshReceiver(Impl& engine, VolumeJob& job, LocalWriter& writer)
        : _engine(engine), _job(job), _writer(writer) {}

    sftp::NextFile next_file() override {
        while (_next < _job.files.size()) {
            const RemoteFileRecord& record = *_job.files[_next];
            const FilePlan plan = _engine._plan_for_copy(_job, record, _writer);
            // Two remote names for one local path: the second waits until
            // the first is in place, and is planned again then.
            if (_in_flight.count(plan.target)) return sftp::NextFile::wait();
            ++_next;
            const std::size_t outcome = _engine._record_planned_file(_job, record, plan);
            _queue.push_back({&record, plan, outcome});
            if (plan.action == TransferAction::Skip) {
                _settle_skipped();
                continue;
            }
            _in_flight.insert(plan.target);
            return {sftp::RemoteFile{
                record.path, static_cast<std::uint64_t>(std::max<std::int64_t>(record.size, 0))}};
        }
        return sftp::NextFile::end();
    }

    void data(const char* bytes, std::size_t size) override {
        _open_current();
        _sink->write({bytes, size});
        _progress(_sink->bytes_written());
    }

    void file_done(std::uint64_t) override {
        _open_current();
        PlannedFile done = _queue.front();
        _queue.pop_front();
        _in_flight.erase(done.plan.target);
        const std::int64_t written = _sink->bytes_written();
        _job.outcomes[done.outcome].bytes_written = written;
        FileSink sink = std::move(*_sink);
        _sink.reset();
        if (written == sink.expected_size()) {
            _engine._finish_copied_file(_job, _writer, std::move(sink), done.plan, written);
        } else {
            // The read ended at another size than the scan listed. Only the
            // station's answer once the read is over tells a file that
            // changed from a read cut short, so the file waits for it.
            _resized.push_back({std::move(sink), done.plan, done.record});
        }
        _engine._note_file_copied(_job, written);
        _settle_skipped();
    }

    // Files whose read ended at another size than the scan listed.
    struct Resized {
        FileSink sink;
        FilePlan plan;
        const RemoteFileRecord* record;
    };
    std::vector<Resized> take_resized() { return std::exchange(_resized, {}); }

    // The read ended in an error before the current file's first byte (the
    // station refused it, or the connection went): the file is still named,
    // as the SSH library's transfer names a file before it opens it.
    void announce_unstarted() {
        if (_sink || _queue.empty()) return;
        _engine._announce_copy(_job, _queue.front().plan);
    }

private:
    // The first queued file is the one the reader streams: its staged file
    // opens with its first byte (or its end, for an empty file).
    void _open_current() {
        if (_sink) return;
        const PlannedFile& current = _queue.front();
        const RemoteFileRecord& record = *current.record;
        _engine._announce_copy(_job, current.plan);
        _sink.emplace(_writer.open(current.plan.target, record.path,
                                   std::max<std::int64_t>(record.size, 0),
                                   std::max<std::int64_t>(record.mtime, 0)));
        _progress = _engine._make_transfer_progress_reporter(
            _sink->expected_size(), _job.bytes_done, _job.total_bytes, _job.reporter,
            _job.session_id, _job.generation);
    }

    void _settle_skipped() {
        while (!_queue.empty() && _queue.front().plan.action == TransferAction::Skip) {
            _engine._note_file_skipped(_job,
                                       std::max<std::int64_t>(_queue.front().record->size, 0));
            _queue.pop_front();
        }
    }

    Impl& _engine;
    VolumeJob& _job;
    LocalWriter& _writer;
    std::size_t _next = 0;
    std::deque<PlannedFile> _queue;  // planned, not yet settled
    std::set<fs::path> _in_flight;   // targets of queued copies
    std::optional<FileSink> _sink;
    std::function<void(std::int64_t)> _progress;
    std::vector<Resized> _resized;
};

TransferOutcome OpenSshSftpTransfer::run(VolumeJob& job, std::stop_token stop) {
    return _engine._sync_volume_sftp_transfer(job, std::move(stop),
                                              [this](VolumeJob& j, const std::stop_token& s) {
                                                  return _engine._run_openssh_sftp_attempt(j, s);
                                              });
}

SyncEngine::Impl::AttemptEnd SyncEngine::Impl::_run_openssh_sftp_attempt(
    VolumeJob& job, const std::stop_token& stop) {
    const auto interrupt = [&] {
        _handle_transfer_interrupt(job.volume_name, job.reporter, job.session_id);
        return AttemptEnd::Interrupted;
    };
    LocalWriter writer(_state->_options.flush_to_disk, _copy_checks(stop));
    AtScopeEnd clean_up{[&] {
        _cleanup_ssh_helpers();
        try {
            writer.commit();
        } catch (const std::exception& e) {
            get_logger("sync_engine")
                .warning(fmt::format("Finished downloads could not be kept: {}", e.what()));
        }
    }};
    if (_stop_requested(stop)) return interrupt();

    const ssh::RemoteAddress address = ssh::parse_remote_address(job.login.host);
    sftp::OpenSshTarget target;
    target.host = address.host;
    target.port = address.port;
    target.user = job.login.username;
    target.known_hosts = _known_hosts().file();
    target.program = *sftp::usable_openssh_client();
    target.platform = _state->_options.platform;
    target.no_progress_limit = _state->_options.no_progress_limit;

    platform::Environment env;
    try {
        env = _build_ssh_env(job.login.password);
    } catch (const RuntimeError&) {
        // Already the operator's sentence (a helper folder that cannot run
        // programs, for one).
        throw;
    } catch (const std::exception& e) {
        get_logger("sync_engine")
            .warning(fmt::format("Failed to prepare SSH helper files: {}", e.what()));
        throw RuntimeError(
            "Could not create local SSH helper files. Check temp-directory permissions and "
            "security policy.");
    }
    sftp::ClientOptions options;
    options.stall_limit = _state->_options.no_progress_limit;
    auto client = sftp::connect_openssh_sftp(target, env, options, stop);
    // Logged in: the password helpers have done their work.
    _cleanup_ssh_helpers();

    if (!job.start_sent) {
        _emit_saas_notify_event(job.reporter, job.session_id, "start", job.volume_name);
        job.start_sent = true;
    }

    job.bytes_done = 0;
    _update_job([](JobProgress& progress) {
        progress.files_done = 0;
        progress.current_file.clear();
    });
    job.outcomes.clear();
    OpenSshReceiver receiver(*this, job, writer);
    try {
        sftp::with_openssh_errors(target, [&] {
            client->read_files(receiver, stop);
            // Asked after the read, as the SSH library's transfer asks: a
            // read that ended early on a file the station still holds whole
            // fails the file.
            for (auto& resized : receiver.take_resized()) {
                const sftp::FileAttributes now = client->stat(resized.record->path, stop);
                const std::optional<std::int64_t> size_now =
                    now.size ? std::optional(static_cast<std::int64_t>(*now.size)) : std::nullopt;
                _finish_copied_file(job, writer, std::move(resized.sink), resized.plan, size_now);
            }
        });
    } catch (const std::exception& e) {
        if (!_stop_requested(stop) && !_is_user_interrupt(e)) {
            receiver.announce_unstarted();
            throw;
        }
        return interrupt();
    }
    return _finish_sftp_attempt(job, writer, stop);
}

}  // namespace tavrel
