// The card's one retry loop, driven by transports that serve the card from
// memory: retries, the fall-back to the next transport, failures of any kind
// and the stop between two attempts, with the reporting double recording
// what the server is told.

#include "core/sync_engine/volume_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/checksum/xxh128.hpp"
#include "core/mhl/history.hpp"
#include "core/platform/read_back.hpp"
#include "core/sync_engine/staged_resume.hpp"
#include "support/card_rig.hpp"
#include "support/drive_that_lies.hpp"
#include "support/engine_events.hpp"
#include "support/memory_transport.hpp"
#include "support/reporting_double.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using Step = test::MemoryTransport::Step;
using Kind = TransferError::Kind;

// Gives each test a home folder of its own, a server double and a rig that makes cards. A test
// builds a transport with its planned failures, takes a card from card(), runs transfer() and then
// reads the disk, the logged lines, the server's requests and the job. Events and requests pile up
// for the whole test, so a test with several cards must compare against earlier counts or look for
// lines that differ.
class VolumeCopyTest : public ::testing::Test {
protected:
    test::TempDir home{"tavrel-volume-copy"};
    // Built from the path of home, so it has to be declared after it; members are set up in the
    // order they are declared.
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::ReportingDouble server;
    test::EngineEvents events;
    std::atomic<int> pauses{0};
    // Runs inside each retry pause, between the failed attempt and the next. Tests use it to look
    // at the disk, damage a file or request a stop at exactly that point.
    std::function<void()> on_pause = [] {};
    std::unique_ptr<test::CardRig> rig;
    // The map keeps its paths sorted, so the card is listed as A001 (10 bytes), A002 (19 bytes)
    // and SUB/A003 (5 bytes), 34 bytes together. The tests' file and byte counts rest on this
    // order and these sizes.
    std::map<std::string, std::string> content{{"/Volumes/CARD/A001.MOV", "first clip"},
                                               {"/Volumes/CARD/A002.MOV", "second, longer clip"},
                                               {"/Volumes/CARD/SUB/A003.WAV", "sound"}};

    void SetUp() override {
        SyncEngineOptions options;
        // Nothing listens on port 1: the eject after a copy fails at once.
        options.force_system_ssh = true;
        options.system_ssh_known_hosts_path = home / "known_hosts";
        // Stands in for the real wait: the pause is counted and the test's hook runs, but no time
        // passes, so three failing attempts cost no delay.
        options.retry_pause = [this](std::chrono::milliseconds) {
            ++pauses;
            on_pause();
        };
        rig = std::make_unique<test::CardRig>(events.callbacks(), options);
    }

    RuntimeConfig config() const { return test::unreachable_station_config(server.base_url()); }

    fs::path folder() const { return home / "footage" / "CARD"; }

    // Opens a session on the server double before the transfer, and lists the files with the sizes
    // of their bytes in memory and one common time. Without a session the id is empty. The
    // destination folder is created but not emptied, so a second card in the same test meets the
    // files the first one left.
    std::unique_ptr<VolumeCopy> card() {
        fs::create_directories(folder());
        VolumeJob job("CARD", folder(), config());
        job.reporter = get_saas_reporter(config());
        job.session_id = job.reporter->session_start("CARD", std::nullopt, 100).value_or("");
        job.sync_start_iso = utc_now_iso();
        for (const auto& [path, bytes] : content) {
            job.remote_files.push_back(
                {path, "File", static_cast<std::int64_t>(bytes.size()), 1700000000});
        }
        return rig->card(std::move(job));
    }

    // A braced list would have to copy its elements, which a unique_ptr forbids; hence the
    // push_back.
    static std::vector<std::unique_ptr<Transport>> only(std::unique_ptr<Transport> transport) {
        std::vector<std::unique_ptr<Transport>> list;
        list.push_back(std::move(transport));
        return list;
    }

    void expect_card_copied() const {
        for (const auto& [path, bytes] : content) {
            // Takes the mount path off: "/Volumes/CARD/SUB/A003.WAV" becomes "SUB/A003.WAV" below
            // the card's folder.
            const fs::path local = folder() / fs::path(path).lexically_relative("/Volumes/CARD");
            EXPECT_EQ(test::read_file(local), bytes) << local;
        }
    }

    // The card's transfer owns its transports and drops them when it ends:
    // the attempts are counted from the lines that announce them.
    std::size_t attempts_begun() const {
        // Counts over the whole test and matches lines that begin with "SFTP attempt ", so a loop
        // over several cards has to subtract the count from before.
        const auto messages = events.messages();
        return static_cast<std::size_t>(std::count_if(
            messages.begin(), messages.end(),
            [](const std::string& line) { return line.starts_with("SFTP attempt "); }));
    }

    // The whole line must match, final full stop included. A line from an earlier card in the same
    // test counts too.
    bool logged(const std::string& line) const {
        const auto messages = events.messages();
        return std::find(messages.begin(), messages.end(), line) != messages.end();
    }
};

TEST_F(VolumeCopyTest, AFailedAttemptIsRetriedAndTheCardCopiedOnce) {
    Step dropped;
    // One step describes one attempt: this one serves A001 and then fails. No step is given for
    // the second attempt, which therefore runs to the end.
    dropped.files = 1;
    dropped.error = TransferError(Kind::StationGone, "Connection lost",
                                  "SFTP error: the connection to the station dropped.");
    auto transport = std::make_unique<test::MemoryTransport>(content, std::vector{dropped});
    const auto copy = card();

    EXPECT_EQ(copy->transfer(only(std::move(transport)), {}), TransferOutcome::Finished);
    EXPECT_EQ(attempts_begun(), 2u);
    // Two attempts have one pause between them; a second pause would mean that the loop also waits
    // after success.
    EXPECT_EQ(pauses.load(), 1);
    expect_card_copied();
    EXPECT_TRUE(logged("SFTP attempt 1/3 for CARD..."));
    EXPECT_TRUE(logged("SFTP error: the connection to the station dropped."));
    EXPECT_TRUE(logged("SFTP attempt 2/3 for CARD..."));
    EXPECT_FALSE(logged("SFTP attempt 3/3 for CARD..."));
    EXPECT_EQ(server.requests("/api/session/complete").size(), 1u);
    EXPECT_TRUE(server.requests("/api/session/fail").empty());
    EXPECT_TRUE(copy->job().completed);
    // A001 was finished by the attempt that failed, so three hashes show that the job keeps them
    // from one attempt to the next.
    EXPECT_EQ(copy->job().hashes.size(), content.size());
}

// A file finished by the attempt that failed is skipped by the next one and
// keeps the proof it got when it was written: the card is verified exactly
// as if one attempt had copied it.
TEST_F(VolumeCopyTest, ACardThatNeededARetryIsVerifiedWhenEveryFileWasProven) {
    Step dropped;
    // A001 and A002 are finished before the connection drops, which leaves A003 to the second
    // attempt. The "3 of 3" below therefore needs proofs from both.
    dropped.files = 2;
    dropped.error = TransferError(Kind::StationGone, "Connection lost");
    auto transport = std::make_unique<test::MemoryTransport>(content, std::vector{dropped});
    const auto copy = card();

    EXPECT_EQ(copy->transfer(only(std::move(transport)), {}), TransferOutcome::Finished);
    EXPECT_EQ(attempts_begun(), 2u);
    expect_card_copied();
    const auto messages = events.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& line) {
        return line.starts_with("Checksums for CARD: 3 of 3 file(s) verified; ASC MHL manifest ");
    })) << fmt::format("{}", fmt::join(messages, "\n"));
    EXPECT_TRUE(copy->job().verified);
    EXPECT_TRUE(card_record_of(copy->job(), CardResult::Copied, "", 0).verified);
    const mhl::History history = mhl::History::load(folder());
    ASSERT_EQ(history.known_files().size(), content.size());
    for (const auto& [path, bytes] : content) {
        const std::string relative = fs::path(path).lexically_relative("/Volumes/CARD").string();
        const mhl::FileHash* hash = history.find(relative);
        ASSERT_NE(hash, nullptr) << relative;
        // The expected hash comes from the bytes in memory, not from the copied file, so a damaged
        // copy with a matching manifest would still fail here.
        EXPECT_EQ(hash->xxh128, checksum::xxh128_hex(bytes)) << relative;
    }
}

// An attempt that drops in the middle of a file leaves its staged file with
// a record; the next attempt takes it up where it stopped and asks only for
// the rest, and the card is verified as if one attempt had copied it. A
// staged prefix damaged on disk between the attempts is found when it is read
// back, and the file starts again from zero.
TEST_F(VolumeCopyTest, AFileInterruptedMidwayGoesOnFromWhereItStopped) {
    const std::string clip = "/Volumes/CARD/A002.MOV";  // 19 bytes
    // The second attempt's bytes tell the two ways apart. Resumed, A002 needs 19 - 7 = 12 more
    // bytes, and with A003's 5 that makes 17. Started again, it needs all 19, so 24. A001 is in
    // place and adds nothing to either.
    const struct {
        bool damage_prefix;
        std::string line;
        std::int64_t second_attempt_bytes;
        std::int64_t resumed;
    } cases[] = {
        {false, "Resuming A002.MOV at 7 B of 19 B.", 12 + 5, 1},
        {true,
         "Starting A002.MOV again from the beginning: the interrupted copy read back from the "
         "disk with other bytes than arrived.",
         19 + 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Without this the second case would find the first case's finished files, and nothing
        // would be left to interrupt.
        fs::remove_all(folder());
        Step dropped;
        dropped.files = 1;
        // The limit applies to the file after the one served whole: A001 arrives complete, then
        // A002 stops after "second,", its first 7 bytes.
        dropped.cut_after_bytes = 7;
        const fs::path staged = folder() / ".A002.MOV.tavrel-part";
        on_pause = [&] {
            EXPECT_EQ(test::read_file(staged), content[clip].substr(0, 7));
            if (!c.damage_prefix) return;
            std::string bytes = test::read_file(staged);
            // One flipped bit inside the 7 bytes leaves the length as it was, so comparing sizes
            // can't find the damage; the bytes have to be read back.
            bytes[3] ^= 0x01;
            test::write_file(staged, bytes);
        };
        auto transport = std::make_unique<test::MemoryTransport>(content, std::vector{dropped});
        // Taken before the transport is moved into transfer(), which drops it at the end; the
        // counts are still needed after that.
        const auto served = transport->served();
        const auto copy = card();

        EXPECT_EQ(copy->transfer(only(std::move(transport)), {}), TransferOutcome::Finished);
        expect_card_copied();
        EXPECT_TRUE(logged(c.line));
        ASSERT_EQ(served->size(), 2u);
        EXPECT_EQ(served->at(1), c.second_attempt_bytes) << "A002 from where it stood, then A003";
        EXPECT_TRUE(copy->job().verified);
        const CardRecord record = card_record_of(copy->job(), CardResult::Copied, "", 0);
        EXPECT_TRUE(record.verified);
        EXPECT_EQ(record.files_resumed, c.resumed);
        const mhl::History history = mhl::History::load(folder());
        ASSERT_NE(history.find("A002.MOV"), nullptr);
        // The bytes came in two attempts, yet the hash must cover the whole file from its first
        // byte.
        EXPECT_EQ(history.find("A002.MOV")->xxh128, checksum::xxh128_hex(content[clip]));
        EXPECT_TRUE(unfinished_copies(folder()).empty());
        EXPECT_FALSE(fs::exists(folder() / ".A002.MOV.tavrel-resume"));
        // The hook refers to locals of this round of the loop, so it must not outlive them.
        on_pause = [] {};
    }
}

// Whatever an attempt throws, a transfer error of its own or any other
// error, the card is retried, then failed with the last reason, and the
// server hears the transport's words when it has some.
TEST_F(VolumeCopyTest, EveryKindOfFailureIsRetriedThenFailsTheCard) {
    // Each case gives the three wordings of one failure: the logged line, the card's reason and
    // the server's text. The protocol error brings its own text for the server, which is sent as
    // it stands; the other two send their reason with " after 3/3 attempts" added.
    const struct {
        std::optional<TransferError> error;  // none: a plain runtime error
        std::string line;
        std::string reason;
        std::string server_text;
    } cases[] = {
        {TransferError(Kind::NoData, "No data from the capture station for 60 s."),
         "No data from the capture station for 60 s.", "No data from the capture station for 60 s.",
         "No data from the capture station for 60 s. after 3/3 attempts"},
        {TransferError(Kind::Protocol, "bad packet", "SFTP error: bad packet",
                       "The station's SFTP server broke the protocol."),
         "SFTP error: bad packet", "bad packet", "The station's SFTP server broke the protocol."},
        {std::nullopt, "SFTP error: disk on fire", "disk on fire",
         "disk on fire after 3/3 attempts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The server and the events still hold the earlier cases, so this case is judged by what
        // it adds.
        const std::size_t failed_before = server.requests("/api/session/fail").size();
        const std::size_t attempts_before = attempts_begun();
        pauses = 0;
        Step failing;
        // The attempt fails before a file is served, which is why A001.MOV must not exist at the
        // end.
        failing.files = 0;
        if (c.error) failing.error = *c.error;
        // Thrown from the hook as an ordinary exception, to show that the retry loop does not
        // depend on the transport's own error type.
        if (!c.error) failing.after_files = [] { throw std::runtime_error("disk on fire"); };
        auto transport = std::make_unique<test::MemoryTransport>(
            content, std::vector{failing, failing, failing});
        const auto copy = card();

        EXPECT_EQ(copy->transfer(only(std::move(transport)), {}), TransferOutcome::Failed);
        EXPECT_EQ(attempts_begun() - attempts_before, 3u);
        // Three attempts, two pauses: after the last failure there is nothing left to wait for.
        EXPECT_EQ(pauses.load(), 2);
        EXPECT_TRUE(logged(c.line));
        EXPECT_TRUE(logged("Error: Sync failed for CARD. Reason: " + c.reason));
        const auto failed = server.requests("/api/session/fail");
        ASSERT_EQ(failed.size(), failed_before + 1);
        const auto body = failed.back().json();
        EXPECT_EQ(body["error"], c.server_text);
        // The failed session is closed on the server, and an empty id keeps the job from reporting
        // to it again.
        EXPECT_TRUE(copy->job().session_id.empty());
        EXPECT_FALSE(copy->job().completed);
        EXPECT_FALSE(fs::exists(folder() / "A001.MOV"));
    }
}

TEST_F(VolumeCopyTest, AFailedTransportFallsBackToTheNext) {
    Step failing;
    failing.files = 0;
    failing.error = TransferError(Kind::StationGone, "rsync could not connect");
    std::vector<std::unique_ptr<Transport>> transports;
    // The list's order is the order of fall-back. All three attempts of this one fail, so the next
    // transport gets its turn and starts its own count at 1/3.
    transports.push_back(std::make_unique<test::MemoryTransport>(
        content, std::vector{failing, failing, failing}, "rsync"));
    transports.push_back(std::make_unique<test::MemoryTransport>(content));
    const auto copy = card();

    EXPECT_EQ(copy->transfer(std::move(transports), {}), TransferOutcome::Finished);
    EXPECT_TRUE(logged("Rsync failed for CARD; falling back to slower SFTP transfer..."));
    EXPECT_TRUE(logged("SFTP attempt 1/3 for CARD..."));
    expect_card_copied();
    EXPECT_TRUE(copy->job().completed);
    // The session was failed with rsync's last attempt; the fall-back copies
    // without one.
    EXPECT_EQ(server.requests("/api/session/fail").size(), 1u);
    EXPECT_TRUE(server.requests("/api/session/complete").empty());
}

// A stop in the pause between two attempts starts no further attempt, and
// the file finished before the failure keeps its name.
TEST_F(VolumeCopyTest, AStopDuringTheRetryPauseEndsTheCard) {
    std::stop_source stop;
    // The stop arrives after the first attempt has failed and before the second begins, so it is
    // the loop itself that has to notice it, not a running transport.
    on_pause = [&stop] { stop.request_stop(); };
    Step dropped;
    dropped.files = 1;
    dropped.error = TransferError(Kind::StationGone, "Connection lost");
    auto transport = std::make_unique<test::MemoryTransport>(content, std::vector{dropped});
    const auto copy = card();

    EXPECT_EQ(copy->transfer(only(std::move(transport)), stop.get_token()),
              TransferOutcome::Interrupted);
    // The transport would have succeeded on a second attempt, so a stop that went unnoticed would
    // show up here as 2 and as a finished card.
    EXPECT_EQ(attempts_begun(), 1u);
    EXPECT_TRUE(logged("Sync interrupted for CARD."));
    EXPECT_EQ(server.requests("/api/session/fail").at(0).json()["error"],
              "Sync interrupted by user.");
    EXPECT_EQ(test::read_file(folder() / "A001.MOV"), "first clip");
    EXPECT_FALSE(fs::exists(folder() / "A002.MOV"));
}

// ---------------------------------------------------------------------------
// A second destination

class TwoDestinationsTest : public VolumeCopyTest {
protected:
    fs::path shuttle() const { return home / "shuttle"; }
    fs::path shuttle_folder() const { return shuttle() / "CARD"; }

    // Adds the second destination to the job after the card is made and before transfer() reads
    // it. With shuttle_present false the job treats the drive as not mounted, whatever lies at its
    // path.
    std::unique_ptr<VolumeCopy> card_for_two(bool shuttle_present = true) {
        auto copy = card();
        CardDestination destination;
        destination.root = shuttle().string();
        destination.local_dest = shuttle_folder();
        destination.present = shuttle_present;
        copy->job().more_destinations.push_back(std::move(destination));
        return copy;
    }

    // Besides the bytes, this loads the history from the folder itself: each destination must
    // carry a manifest of its own that lists the whole card.
    void expect_copied_to(const fs::path& folder) const {
        for (const auto& [path, bytes] : content) {
            const fs::path local = folder / fs::path(path).lexically_relative("/Volumes/CARD");
            EXPECT_EQ(test::read_file(local), bytes) << local;
        }
        const mhl::History history = mhl::History::load(folder);
        EXPECT_EQ(history.known_files().size(), content.size()) << folder;
    }

    std::int64_t card_bytes() const {
        std::int64_t bytes = 0;
        for (const auto& [path, clip] : content) bytes += static_cast<std::int64_t>(clip.size());
        return bytes;
    }

    // Builds the exact sentence that both the job and the log must hold, so a change to the
    // wording has to be made here too.
    std::string kept_line(const std::string& reason) const {
        return "Card CARD kept on the station: destination " + shuttle().string() + " " + reason +
               ".";
    }
};

TEST_F(TwoDestinationsTest, OneReadOfTheCardReachesBothDestinationsVerified) {
    auto transport = std::make_unique<test::MemoryTransport>(content);
    const auto served = transport->served();
    const auto copy = card_for_two();

    EXPECT_EQ(copy->transfer(only(std::move(transport)), {}), TransferOutcome::Finished);
    expect_copied_to(folder());
    expect_copied_to(shuttle_folder());
    ASSERT_EQ(served->size(), 1u);
    // One attempt and 34 bytes: reading the card once for each destination would show as 68 bytes
    // or as a second entry.
    EXPECT_EQ(served->at(0), card_bytes()) << "the card was read more than once";
    EXPECT_EQ(copy->job().bytes_done, card_bytes()) << "progress counts the station's bytes";
    EXPECT_TRUE(copy->job().destination_failures.empty());
    EXPECT_TRUE(copy->job().kept_line.empty());
    EXPECT_TRUE(copy->job().verified);
    EXPECT_TRUE(copy->job().more_destinations[0].verified);
    EXPECT_EQ(server.requests("/api/session/complete").size(), 1u);
    EXPECT_TRUE(server.requests("/api/session/fail").empty());
}

// A drive that is not mounted leaves its empty mount folder: nothing goes
// into it, the card stays on the station, and the next cycle writes only to
// the drive that missed the card.
TEST_F(TwoDestinationsTest, AMissingDestinationKeepsTheCardAndTheNextCycleFillsOnlyIt) {
    // The folder exists but the job is told that the drive is absent, so a copy that merely
    // checked for the folder would write into it.
    fs::create_directories(shuttle());
    {
        const auto copy = card_for_two(false);
        // A missing second destination does not fail the transfer. What went wrong shows in
        // kept_line, in the card staying unejected and in the failed session.
        EXPECT_EQ(copy->transfer(only(std::make_unique<test::MemoryTransport>(content)), {}),
                  TransferOutcome::Finished);
        expect_card_copied();
        EXPECT_TRUE(test::names_in(shuttle()).empty()) << "written into a missing drive's folder";
        EXPECT_EQ(copy->job().kept_line, kept_line("is not mounted"));
        EXPECT_TRUE(logged(kept_line("is not mounted")));
        EXPECT_FALSE(copy->job().ejected);
        EXPECT_TRUE(copy->job().verified) << "the first destination is whole";
        const auto failed = server.requests("/api/session/fail");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_NE(failed[0].body.find("is not mounted"), std::string::npos) << failed[0].body;
        EXPECT_TRUE(server.requests("/api/session/complete").empty());
    }
    // A copy takes its name by a rename: a file written again is another one.
    const auto identity = [](const fs::path& path) {
        // Compares inode numbers, since a rewritten copy has the same bytes and would pass a
        // comparison of contents. The braces clear the struct, so a failed stat gives 0 and not a
        // random number.
        struct stat facts {};
        EXPECT_EQ(::stat(path.c_str(), &facts), 0) << path;
        return facts.st_ino;
    };
    // Noted between the two cycles: after the first has placed the files and before the second
    // could replace them.
    std::map<fs::path, ino_t> first_copies;
    for (const auto& [path, bytes] : content) {
        const fs::path local = folder() / fs::path(path).lexically_relative("/Volumes/CARD");
        first_copies[local] = identity(local);
    }

    const auto copy = card_for_two(true);
    EXPECT_EQ(copy->transfer(only(std::make_unique<test::MemoryTransport>(content)), {}),
              TransferOutcome::Finished);
    expect_copied_to(shuttle_folder());
    EXPECT_TRUE(copy->job().kept_line.empty());
    // The shuttle does receive files in this cycle, yet the job's outcomes read Skip throughout,
    // because the first destination already had them.
    for (const FileOutcome& outcome : copy->job().outcomes)
        EXPECT_EQ(outcome.action, TransferAction::Skip) << outcome.target;
    for (const auto& [path, inode] : first_copies)
        EXPECT_EQ(identity(path), inode) << path << " was written again";
    // The first cycle failed its session, so the one completed session belongs to this cycle, in
    // which both destinations became whole.
    EXPECT_EQ(server.requests("/api/session/complete").size(), 1u);
}

TEST_F(TwoDestinationsTest, AReadBackMismatchOnOneDestinationKeepsTheCardAndSparesTheOther) {
    test::DriveThatLies reader(shuttle_folder());
    // Starts from the options made in SetUp, so the instant retry pause and the private
    // known_hosts path stay in force. The rig is rebuilt before the card is made, because a card
    // from the old rig would not use this reader.
    SyncEngineOptions options = rig->options();
    options.file_reader = &reader;
    rig = std::make_unique<test::CardRig>(events.callbacks(), options);
    const auto copy = card_for_two();

    EXPECT_EQ(copy->transfer(only(std::make_unique<test::MemoryTransport>(content)), {}),
              TransferOutcome::Finished);
    expect_copied_to(folder());
    EXPECT_TRUE(copy->job().verified);
    for (const auto& [path, bytes] : content) {
        const fs::path local =
            shuttle_folder() / fs::path(path).lexically_relative("/Volumes/CARD");
        // A file takes its name only after its read-back agrees, so a mismatch must leave the
        // final path empty.
        EXPECT_FALSE(fs::exists(local)) << local << " took its name";
    }
    EXPECT_EQ(copy->job().kept_line, kept_line("failed its read-back check"));
    // Trying again would read the whole card once more for a fault that lies with one drive.
    EXPECT_EQ(attempts_begun(), 1u) << "the healthy destination was not copied again";
    EXPECT_FALSE(copy->job().ejected);
}

// Places the card's files in the first destination by itself, as rsync does,
// and hands them to the writer afterwards.
class PlacingTransport final : public Transport {
public:
    explicit PlacingTransport(std::map<std::string, std::string> content)
        : _content(std::move(content)) {}
    std::string_view name() const override { return "Rsync"; }
    // Plans and records each file, writes those that are not skipped straight to their targets,
    // and hands them to the writer in one go at the end. Until adopt_placed() is called the writer
    // has had no part in these files, so neither their hashes nor the second destination's copies
    // could come from it.
    void run_attempt(std::span<const RemoteFileRecord* const> files, LocalWriter& writer,
                     ProgressSink& sink, std::stop_token) override {
        sink.attempt_started();
        std::vector<LocalWriter::PlacedFile> placed;
        for (const RemoteFileRecord* record : files) {
            PlannedFile file = sink.plan(*record, writer);
            sink.record(file);
            // Recorded above but not placed: a file already there is neither written again nor
            // handed over as new.
            if (file.plan.action == TransferAction::Skip) continue;
            test::write_file(file.plan.target, _content.at(record->path));
            // Has to follow the write, which sets the file's time to now; the station's time is
            // put back before the writer takes the file over.
            apply_remote_mtime(file.plan.target, record->mtime);
            placed.push_back({file.plan.target, record->mtime});
        }
        writer.adopt_placed(placed);
    }
    // Keeps the kind found for the error, whatever its type, and uses its message as the reason.
    TransferError failure_of(const std::exception& error) const override {
        return TransferError(transfer_error_kind(error), error.what());
    }

private:
    std::map<std::string, std::string> _content;
};

TEST_F(TwoDestinationsTest, FilesPlacedInTheFirstDestinationReachTheSecondFromThere) {
    const auto copy = card_for_two();
    EXPECT_EQ(copy->transfer(only(std::make_unique<PlacingTransport>(content)), {}),
              TransferOutcome::Finished);
    // No bytes pass through the writer while the transport runs, so the shuttle's copies must be
    // made from the files placed in the first folder, and still end up verified.
    expect_copied_to(folder());
    expect_copied_to(shuttle_folder());
    EXPECT_TRUE(copy->job().kept_line.empty()) << copy->job().kept_line;
    EXPECT_TRUE(copy->job().more_destinations[0].verified);
}

}  // namespace
}  // namespace tavrel
