#pragma once

// The transports that carry a card's files, behind one interface. A
// transport makes one attempt on a fresh connection: it knows the login and
// its options, never the engine or the card's retries. The card's object
// (VolumeCopy) plans each file, counts and reports, and decides what a
// failure means.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/platform.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/file_planner.hpp"
#include "core/sync_engine/local_writer.hpp"
#include "core/sync_engine/scan_parser.hpp"

namespace tavrel {

namespace ssh {
class KnownHosts;
}  // namespace ssh
namespace platform {
class ChildProcess;
}  // namespace platform
namespace rsync {
class RemoteShell;
}  // namespace rsync
class SshHelperFiles;

enum class TransferOutcome {
    Finished,     // every file on disk, the volume closed
    Failed,       // every attempt failed; the operator was told why
    Interrupted,  // a stop ended it
};

// Why an attempt failed, with the operator's text. what() is the reason the
// card's record and its failure report give; line() is what the console
// shows when the attempt ends.
class TransferError : public std::runtime_error {
public:
    enum class Kind {
        StationGone,   // the connection could not be made or it dropped
        NoData,        // the station stayed silent past the no-progress limit
        LoginRefused,  // the station refused the user name or password
        LocalDisk,     // the local folder or disk refused a file
        Protocol,      // the station's answers made no sense (a shell banner in the stream)
        Incomplete,    // a file is not on disk as planned, or its checksum differs
    };

    TransferError(Kind kind, const std::string& reason, std::string line = {},
                  std::string session_text = {})
        : std::runtime_error(reason),
          _kind(kind),
          _line(line.empty() ? reason : std::move(line)),
          _session_text(std::move(session_text)) {}

    Kind kind() const { return _kind; }
    const std::string& line() const { return _line; }
    // The failure the reporting server records after the last attempt, when
    // the transport words it its own way (empty: the card's usual text).
    const std::string& session_text() const { return _session_text; }

private:
    Kind _kind;
    std::string _line;
    std::string _session_text;
};

// One file of an attempt as the card planned it.
struct PlannedFile {
    const RemoteFileRecord* record = nullptr;
    // What the transport does: a copy when any destination needs the file,
    // under the first destination's target.
    FilePlan plan;
    // With further destinations, each one's own plan, the first
    // destination's first (empty for one that takes no more of the card).
    std::vector<std::optional<FilePlan>> destinations;
    std::size_t outcome = 0;  // the card's record of what became of it
    std::string card_path;    // below the volume root, "/" between parts
    std::string local_path;   // below the card's folder, "/" between parts
};

// What a transport tells the card while it copies. Calls come from the
// thread that runs the attempt.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;

    virtual const std::string& volume_name() const = 0;
    virtual const std::filesystem::path& local_folder() const = 0;

    // The connection is up: the attempt's counts start afresh.
    virtual void attempt_started() = 0;
    // Plans one file. A path that cannot be planned fails the attempt; a
    // finished file waiting in `writer` for the same target is put in place
    // first.
    virtual PlannedFile plan(const RemoteFileRecord& record, LocalWriter& writer) = 0;
    // The planned file joins the attempt's outcomes and per-file records.
    virtual void record(PlannedFile& file) = 0;
    virtual void skipped(const PlannedFile& file) = 0;
    // The line before a file's download.
    virtual void copy_starting(const PlannedFile& file) = 0;
    // What became of an interrupted copy of the file, if one was left: it
    // goes on, or it was thrown away (LocalWriter::resume_decision).
    virtual void resume_decided(const PlannedFile& /*file*/, const ResumeDecision& /*decision*/) {}
    // Told the bytes of the file written so far, as often as they come.
    virtual std::function<void(std::int64_t done)> file_progress(std::int64_t expected_size) = 0;
    // Hands a downloaded file to the writer (LocalWriter::finish); true when
    // the file changed size since the scan.
    virtual bool finish_file(LocalWriter& writer, FileSink&& sink, const PlannedFile& file,
                             std::optional<std::int64_t> remote_size_now) = 0;
    virtual void copied(const PlannedFile& file, std::int64_t written) = 0;

    // For a transport whose child reports its own progress.
    virtual void line(const std::string& text) = 0;
    virtual void percent(std::optional<double> file, std::optional<double> total) = 0;
    virtual void bytes_placed(std::int64_t bytes) = 0;
    virtual void report_progress() = 0;
};

// What every transport is built from: the login and the engine's options.
struct TransportSettings {
    explicit TransportSettings(engine_detail::SshSettings station_login)
        : login(std::move(station_login)) {}

    engine_detail::SshSettings login;
    platform::Platform platform = platform::Platform::Linux;
    std::chrono::milliseconds no_progress_limit{0};
    std::int64_t transfer_chunk_bytes = 0;
    // The stores the transports share with the station's other commands.
    ssh::KnownHosts* known_hosts = nullptr;
    SshHelperFiles* ssh_helpers = nullptr;
    rsync::RemoteShell* remote_shell = nullptr;
};

class Transport {
public:
    virtual ~Transport() = default;
    // "SFTP", "Rsync": the transport's name in the operator's lines.
    virtual std::string_view name() const = 0;
    // Said once per card, before its first attempt.
    virtual void announce(ProgressSink& /*sink*/) {}
    // One attempt on a fresh connection: copies `files` (already chosen by
    // the card) and returns once each is written or skipped. A stop
    // requested on `stop` tears the connection down; failures are thrown as
    // TransferError.
    virtual void run_attempt(std::span<const RemoteFileRecord* const> files, LocalWriter& writer,
                             ProgressSink& sink, std::stop_token stop) = 0;
    // The transport's words for a failure that arose around its attempt (the
    // card's checks after it), as it words its own.
    virtual TransferError failure_of(const std::exception& error) const = 0;
};

// One file of an attempt that reads files one after another: planned and
// recorded, then skipped, or downloaded by `download` into the writer's
// staged file, handed back to the writer and counted. A staged file that an
// interrupted copy left is taken up where it can be: `download` then reads
// the station's file from out.bytes_written() on. `download` returns the
// station's size of the file now when it is worth asking (see
// LocalWriter::finish).
using Download = std::function<std::optional<std::int64_t>(FileSink& out)>;
// `card_now`, when given, asks the station for the card file's size and time
// now: an interrupted copy is taken up only for the file as it is now, which
// may have been rewritten since the scan.
using CardFileNow = std::function<CardFile()>;
void copy_file_in_turn(const RemoteFileRecord& record, LocalWriter& writer, ProgressSink& sink,
                       const Download& download, const CardFileNow& card_now = {});

// The kind of a failure that no transport has named yet.
TransferError::Kind transfer_error_kind(const std::exception& error);

}  // namespace tavrel
