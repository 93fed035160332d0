// One attempt over SFTP carried by the system's OpenSSH client. The plans,
// lines and the local writer are those of the SSH library's transport
// (sftp_transfer.cpp); only the reading differs: one ssh child per attempt,
// and the next files are opened and read while the current one streams.

#include "core/sync_engine/openssh_sftp_transfer.hpp"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/platform/staged_file.hpp"
#include "core/sftp/openssh.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/ssh/remote_address.hpp"
#include "core/sync_engine/sftp_transfer.hpp"
#include "core/sync_engine/ssh_helper_files.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using namespace engine_detail;

namespace {

// Plans the attempt's files as the reader asks for them and writes what it
// delivers. Files planned SKIP are settled in their turn, between the copies
// before and after them, so bytes and progress add up as on the SSH
// library's path.
class OpenSshReceiver final : public sftp::Receiver {
public:
    // `card_now`: the station's size and time now of the files an
    // interrupted copy was left of, by remote path.
    OpenSshReceiver(std::span<const RemoteFileRecord* const> files, ProgressSink& sink,
                    LocalWriter& writer, std::map<std::string, CardFile> card_now)
        : _files(files), _sink(sink), _writer(writer), _card_now(std::move(card_now)) {}

    sftp::NextFile next_file() override {
        while (_next < _files.size()) {
            const RemoteFileRecord& record = *_files[_next];
            PlannedFile file = _sink.plan(record, _writer);
            // Two remote names for one local path: the second waits until
            // the first is in place, and is planned again then.
            if (_in_flight.count(file.plan.target)) return sftp::NextFile::wait();
            ++_next;
            _sink.record(file);
            _queue.push_back(file);
            if (file.plan.action == TransferAction::Skip) {
                _settle_skipped();
                continue;
            }
            // Decided before the station is asked for the file, which is
            // then read from where the interrupted copy stopped.
            CardFile card{record.path, std::max<std::int64_t>(record.size, 0),
                          std::max<std::int64_t>(record.mtime, 0)};
            if (const auto now = _card_now.find(record.path); now != _card_now.end()) {
                card = now->second;
            }
            std::optional<ResumeDecision> resume = _writer.resume_decision(file.plan.target, card);
            if (!resume) return sftp::NextFile::end();
            const std::uint64_t offset = resume->resumes() ? resume->offset : 0;
            _resumes.insert_or_assign(file.plan.target, std::move(*resume));
            _in_flight.insert(file.plan.target);
            return {sftp::RemoteFile{record.path, static_cast<std::uint64_t>(card.size), offset}};
        }
        return sftp::NextFile::end();
    }

    void data(const char* bytes, std::size_t size) override {
        _open_current();
        _out->write({bytes, size});
        _progress(_out->bytes_written());
    }

    void file_done(std::uint64_t) override {
        _open_current();
        PlannedFile done = _queue.front();
        _queue.pop_front();
        _in_flight.erase(done.plan.target);
        const std::int64_t written = _out->bytes_written();
        FileSink out = std::move(*_out);
        _out.reset();
        if (written == out.expected_size()) {
            _sink.finish_file(_writer, std::move(out), done, written);
        } else {
            // The read ended at another size than the scan listed. Only the
            // station's answer once the read is over tells a file that
            // changed from a read cut short, so the file waits for it.
            _resized.push_back({std::move(out), done});
        }
        _sink.copied(done, written);
        _settle_skipped();
    }

    // Files whose read ended at another size than the scan listed.
    struct Resized {
        FileSink out;
        PlannedFile file;
    };
    std::vector<Resized> take_resized() { return std::exchange(_resized, {}); }

    // The read ended in an error before the current file's first byte (the
    // station refused it, or the connection went): the file is still named,
    // as the SSH library's transfer names a file before it opens it.
    void announce_unstarted() {
        if (_out || _queue.empty()) return;
        _sink.copy_starting(_queue.front());
    }

private:
    // The first queued file is the one the reader streams: its staged file
    // opens with its first byte (or its end, for an empty file).
    void _open_current() {
        if (_out) return;
        const PlannedFile& current = _queue.front();
        const RemoteFileRecord& record = *current.record;
        _sink.copy_starting(current);
        ResumeDecision resume;
        if (const auto it = _resumes.find(current.plan.target); it != _resumes.end()) {
            resume = std::move(it->second);
            _resumes.erase(it);
        }
        _sink.resume_decided(current, resume);
        _out.emplace(_writer.open(current.plan.target, record.path,
                                  std::max<std::int64_t>(record.size, 0),
                                  std::max<std::int64_t>(record.mtime, 0), std::move(resume)));
        _progress = _sink.file_progress(_out->expected_size());
    }

    void _settle_skipped() {
        while (!_queue.empty() && _queue.front().plan.action == TransferAction::Skip) {
            _sink.skipped(_queue.front());
            _queue.pop_front();
        }
    }

    std::span<const RemoteFileRecord* const> _files;
    ProgressSink& _sink;
    LocalWriter& _writer;
    std::map<std::string, CardFile> _card_now;
    std::size_t _next = 0;
    std::deque<PlannedFile> _queue;  // planned, not yet settled
    std::set<fs::path> _in_flight;   // targets of queued copies
    // What each queued copy takes up of an interrupted one, by target.
    std::map<fs::path, ResumeDecision> _resumes;
    std::optional<FileSink> _out;
    std::function<void(std::int64_t)> _progress;
    std::vector<Resized> _resized;
};

// The station's size and time now of each file of the attempt that an
// interrupted copy was left of: the file may have been rewritten since the
// scan, and the read, once under way, cannot ask in between.
std::map<std::string, CardFile> card_files_now(std::span<const RemoteFileRecord* const> files,
                                               ProgressSink& sink, LocalWriter& writer,
                                               sftp::Client& client, const std::stop_token& stop) {
    std::map<std::string, CardFile> now;
    const std::vector<fs::path> unfinished = unfinished_copies(sink.local_folder());
    if (unfinished.empty()) return now;
    const std::set<fs::path> left(unfinished.begin(), unfinished.end());
    for (const RemoteFileRecord* record : files) {
        const PlannedFile file = sink.plan(*record, writer);
        if (file.plan.action == TransferAction::Skip ||
            !left.contains(platform::StagedFile::temp_path_for(file.plan.target))) {
            continue;
        }
        const sftp::FileAttributes attributes = client.stat(record->path, stop);
        // A station that does not say leaves nothing to compare: such a
        // file starts again.
        now[record->path] =
            CardFile{record->path, static_cast<std::int64_t>(attributes.size.value_or(0)),
                     static_cast<std::int64_t>(attributes.mtime.value_or(0))};
    }
    return now;
}

}  // namespace

TransferError OpenSshSftpTransport::failure_of(const std::exception& error) const {
    return sftp_failure(error, _settings.login);
}

void OpenSshSftpTransport::run_attempt(std::span<const RemoteFileRecord* const> files,
                                       LocalWriter& writer, ProgressSink& sink,
                                       std::stop_token stop) {
    SshHelperFiles& helpers = *_settings.ssh_helpers;
    AtScopeEnd clean_up{[&helpers] { helpers.remove_mine(); }};
    if (stop.stop_requested()) return;

    const ssh::RemoteAddress address = ssh::parse_remote_address(_settings.login.host);
    sftp::OpenSshTarget target;
    target.host = address.host;
    target.port = address.port;
    target.user = _settings.login.username;
    target.known_hosts = _settings.known_hosts->file();
    target.program = *sftp::usable_openssh_client();
    target.platform = _settings.platform;
    target.no_progress_limit = _settings.no_progress_limit;

    const platform::Environment env =
        helpers.login_environment(_settings.login.password, _settings.platform);
    sftp::ClientOptions options;
    options.stall_limit = _settings.no_progress_limit;
    auto client = sftp::connect_openssh_sftp(target, env, options, stop);
    // Logged in: the password helpers have done their work.
    helpers.remove_mine();

    sink.attempt_started();
    std::map<std::string, CardFile> card_now;
    sftp::with_openssh_errors(
        target, [&] { card_now = card_files_now(files, sink, writer, *client, stop); });
    OpenSshReceiver receiver(files, sink, writer, std::move(card_now));
    try {
        sftp::with_openssh_errors(target, [&] {
            client->read_files(receiver, stop);
            // Asked after the read, as the SSH library's transfer asks: a
            // read that ended early on a file the station still holds whole
            // fails the file.
            for (auto& resized : receiver.take_resized()) {
                const sftp::FileAttributes now = client->stat(resized.file.record->path, stop);
                const std::optional<std::int64_t> size_now =
                    now.size ? std::optional(static_cast<std::int64_t>(*now.size)) : std::nullopt;
                sink.finish_file(writer, std::move(resized.out), resized.file, size_now);
            }
        });
    } catch (const std::exception& e) {
        if (!stop.stop_requested() && !is_user_interrupt(e)) receiver.announce_unstarted();
        throw;
    }
}

}  // namespace tavrel
