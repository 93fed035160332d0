// Volume transfer over SSH against the capture-station double and the
// reporting double: set-up, attempts, per-file plans, the reader/writer
// pipeline, and what the reporting server hears.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/saas_client.hpp"
#include "core/sftp/openssh.hpp"
#include "core/sync_engine/openssh_sftp_transfer.hpp"
#include "core/sync_engine/sftp_transfer.hpp"
#include "core/sync_engine/volume_copy.hpp"
#include "support/engine_fixture.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EngineTest;
using test::read_file;

// GoogleTest takes ownership of the environment, so nothing here deletes it. The call is the
// initialiser of a namespace-scope variable, which registers the doubles before the tests run.
const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);

// Base of the card's file times, in whole seconds. The file at index i gets T0 + i, so a copy that
// takes its time from another file of the card is noticed.
constexpr std::int64_t T0 = 1700000000;
constexpr const char* VOLUME = "CARD";

// A file's place in its list matters as well as these fields: build_card derives content and time
// from the index, and expect_copied derives the expected time from it again.
struct CardFile {
    std::string relative;  // below the volume
    std::uint64_t size;
};

// Two signs that a local file was touched. Replacing it by another file under the same name
// changes the inode even if the time is set back, and writing into it changes the time.
struct FileState {
    ino_t inode;
    std::int64_t mtime;
};

// A file that cannot be read gives inode 0 and time -1 and does not throw. No card file has the
// time -1, so a missing copy fails the time check in expect_copied.
FileState state_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {0, -1};
    return {info.st_ino, static_cast<std::int64_t>(info.st_mtim.tv_sec)};
}

// The path as the station names it, not a path on this machine; card_source turns it into one
// through host_path.
std::string station_path(const std::string& relative) {
    return fmt::format("/Volumes/{}/{}", VOLUME, relative);
}

// Looks for the expected lines as a subsequence: other lines may stand between them, but the order
// must hold. With lines a, b, a the expectation a, a holds and b, b does not.
bool contains_in_order(const std::vector<std::string>& lines,
                       const std::vector<std::string>& expected) {
    auto at = lines.begin();
    for (const auto& want : expected) {
        at = std::find(at, lines.end(), want);
        if (at == lines.end()) return false;
        // Stepping past the match makes a repeated expected line need its own occurrence. Without
        // it, one "SFTP error" line would satisfy all three that a test asks for.
        ++at;
    }
    return true;
}

// rfind with start position 0 can match at the beginning of the line alone, so this is a prefix
// test and a prefix found later in the line does not count.
bool any_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// Common ground of the transfer tests. A test fills the card, adjusts the options before
// make_engine is called, runs a cycle, and then compares the local folder, the engine's messages
// and the requests the reporting double received.
class SftpVolumeBase : public EngineTest {
protected:
    // Files of the card, each with its own content and time T0 + index.
    void build_card(const std::vector<CardFile>& files) {
        // The volume is made before its files, so an empty list still gives a mounted card.
        station().create_volume(VOLUME);
        for (std::size_t i = 0; i < files.size(); ++i) {
            // The third file of a list, index 2, gets content number 3 and the time T0 + 2.
            station().create_random_file(station_path(files[i].relative), files[i].size, i + 1,
                                         T0 + static_cast<std::int64_t>(i));
        }
    }

    // Puts an ejected card back under /Volumes.
    void remount() {
        // Needs a card that was ejected before: fs::rename throws when nothing lies under Ejected,
        // which fails the test at this point.
        fs::rename(station().root() / "Ejected" / VOLUME, station().root() / "Volumes" / VOLUME);
    }

    // One cycle of the service over the card.
    void sync_volume(SyncEngine& engine, const RuntimeConfig& cfg) {
        // The configuration is set on each call, so one engine can go through several cycles, as
        // the tests with a second run do.
        engine.set_active_config(cfg);
        run_cycle(engine);
    }
    void sync_volume(SyncEngine& engine) { sync_volume(engine, config()); }

    // The transfer alone, with a file list of the test's own making: one
    // the scan would never give.
    void transfer(const std::vector<RemoteFileRecord>& remote) {
        auto rig = make_rig();
        const fs::path local_dest = local_root() / VOLUME;
        fs::create_directories(local_dest);
        const RuntimeConfig cfg = config();
        VolumeJob job(VOLUME, local_dest, cfg);
        // The list goes in as it stands, so paths that are malformed or point elsewhere reach the
        // transfer itself.
        job.remote_files = remote;
        job.reporter = get_saas_reporter(cfg);
        job.sync_start_iso = utc_now_iso();
        job.generation = 1;
        // The job is moved away here, so its fields must be filled in before this line and not be
        // read after it.
        rig->card(std::move(job))->transfer(rig->transports(cfg), {});
    }

    // A card file on this machine, mounted or ejected.
    fs::path card_source(const std::string& relative) const {
        // A successful run ejects the card and moves its files, so the mounted place is tried
        // first and the ejected one is the fallback. Callers can thus compare contents without
        // knowing how the run ended.
        const fs::path mounted = station().host_path(station_path(relative));
        if (fs::exists(mounted)) return mounted;
        return station().root() / "Ejected" / VOLUME / relative;
    }

    // Takes the same list in the same order as build_card; in another order the expected times
    // would belong to other files.
    void expect_copied(const std::vector<CardFile>& files) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const fs::path local = local_file(VOLUME, files[i].relative);
            EXPECT_EQ(read_file(local), read_file(card_source(files[i].relative)))
                << files[i].relative;
            EXPECT_EQ(state_of(local).mtime, T0 + static_cast<std::int64_t>(i))
                << files[i].relative;
        }
    }

    // Every per-file record the server received, as "ACTION relative-target".
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        // The reported targets are canonical paths, so the folder must be made canonical too. If
        // the temporary folder were reached through a symbolic link, the relative path would
        // otherwise climb up with ".." parts and match nothing.
        const fs::path volume_folder = fs::weakly_canonical(local_root() / VOLUME);
        for (const auto& request : server().requests("/api/session/log_file")) {
            const auto body = request.json();
            for (const auto& entry : body["entries"]) {
                const fs::path target(entry["target_path"].get<std::string>());
                // A COPY of DCIM/A.JPG into the volume folder becomes "COPY DCIM/A.JPG". The list
                // keeps the order in which records arrived, which follows the scan, so tests with
                // several files sort it first.
                out.push_back(entry["action"].get<std::string>() + " " +
                              target.lexically_relative(volume_folder).string());
            }
        }
        return out;
    }
};

// Every test runs against both SFTP transfers: over the system's OpenSSH
// client and over the SSH library.
class SftpVolume : public SftpVolumeBase, public ::testing::WithParamInterface<TransferEngine> {
protected:
    void SetUp() override {
        SftpVolumeBase::SetUp();
        // A skip in the base class returns from that function alone. Without this check the set-up
        // would go on for a test that is already skipped.
        if (IsSkipped()) return;
        options.transfer_engine = GetParam();
        std::string why;
        // Just the OpenSSH variant depends on a program installed on the machine, so the library
        // variant runs even where no usable client is found. The reason ends up in the skip
        // message.
        if (GetParam() == TransferEngine::Sftp && !sftp::usable_openssh_client(&why))
            GTEST_SKIP() << "no usable OpenSSH client: " << why;
    }
};

// ---------------------------------------------------------------------------

TEST_P(SftpVolume, CardWithJunkCopiesExactlyTheMediaFilesWithTimesAndEjects) {
    // The numbered pictures run from 1037 to 1740 bytes, each with its own size. With the large
    // clip, a name holding a space and a non-ASCII letter, an empty file and thumbs.db they make
    // 24 files.
    std::vector<CardFile> media;
    for (int i = 1; i <= 20; ++i)
        media.push_back({fmt::format("DCIM/100CANON/IMG_{:04}.JPG", i), 1000u + 37u * i});
    media.push_back({"PRIVATE/M4ROOT/CLIP/C0001.MP4", 3u << 20});
    media.push_back({"Clips/Ü take 1.MOV", 5000});
    media.push_back({"EMPTY.TXT", 0});
    // Lower-case thumbs.db counts as media while Thumbs.db below is junk, so the junk rule must
    // compare the exact case. The two can lie side by side just on a case-sensitive file system.
    media.push_back({"thumbs.db", 10});
    build_card(media);
    // Junk is tried at the top of the card and deeper down. A media extension does not save a file
    // in a hidden folder: .hidden/secret.MOV and DCIM/.thumbs/t.JPG must stay behind.
    for (const char* junk :
         {".DS_Store", "._C0001.MP4", ".Trashes/501/old.MOV", "System Volume Information/Guid",
          ".hidden/secret.MOV", "DCIM/.thumbs/t.JPG", "Thumbs.db", "desktop.ini",
          ".Spotlight-V100/Store-V2/x", "DCIM/100CANON/._IMG_0001.JPG"}) {
        station().create_file(station_path(junk), "junk", T0);
    }

    auto engine = make_engine();
    sync_volume(*engine);

    std::vector<std::string> expected_files;
    std::int64_t total = 0;
    for (const auto& f : media) {
        expected_files.push_back(f.relative);
        total += static_cast<std::int64_t>(f.size);
    }
    std::sort(expected_files.begin(), expected_files.end());
    // The whole listing is compared, so a junk file that slipped through fails the test just as a
    // missing media file does. The listing starts at the local root, hence the volume name before
    // each path.
    EXPECT_EQ(files_below(local_root()), [&] {
        std::vector<std::string> out;
        for (const auto& f : expected_files) out.push_back(std::string(VOLUME) + "/" + f);
        return out;
    }());
    expect_copied(media);
    EXPECT_TRUE(station().is_ejected(VOLUME));

    const auto messages = events.messages();
    // The files add up to 3178508 bytes, about 0.003 GB, which is why the closing line shows 0.00.
    EXPECT_TRUE(contains_in_order(
        messages,
        {"Scanning remote file tree for CARD...", "SaaS session registered: sess-1",
         "Alert: CARD detected (24 files). Sync starting...", "Detected drive: CARD",
         "Using advanced file comparison transfer for CARD.", "SFTP attempt 1/3 for CARD...",
         "Transferring DCIM/100CANON/IMG_0001.JPG...", "Transferring Clips/Ü take 1.MOV...",
         "Safe eject completed for CARD.", "Success: CARD sync completed. Total size: 0.00 GB."}))
        << ::testing::PrintToString(messages);
    // The absence of a second attempt shows that the first one carried the whole card.
    EXPECT_FALSE(any_line_starting(messages, "SFTP attempt 2/3"));
    EXPECT_FALSE(std::any_of(messages.begin(), messages.end(), [](const std::string& line) {
        return line.find("SCP") != std::string::npos;
    }));

    // The server's view: the fixed opening, records in batches of 20 with
    // the rest forced at the end, then the closing.
    const auto requests = server().requests();
    // The fixed indexes 0 to 4 below need at least five requests, so the test ends here if there
    // are fewer.
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(requests[0].path, "/api/session/start");
    EXPECT_EQ(requests[1].json()["status"], "Scanning");
    EXPECT_EQ(requests[1].json()["progress_percent"], 0.0);
    EXPECT_EQ(requests[2].json()["event"], "detected");
    EXPECT_EQ(requests[3].json()["status"], "Syncing");
    EXPECT_EQ(requests[4].json()["event"], "start");
    // Progress reports are left out of this list, so their number does not matter here. The eight
    // other requests must come in exactly this order.
    EXPECT_EQ(request_paths(false),
              (std::vector<std::string>{"/api/session/start", "/api/session/notify_event",
                                        "/api/session/notify_event", "/api/session/log_file",
                                        "/api/session/log_file", "/api/session/notify_event",
                                        "/api/session/notify_event", "/api/session/complete"}));
    const auto start = requests[0].json();
    EXPECT_EQ(start["drive_name"], VOLUME);
    EXPECT_EQ(start["total_size_bytes"], total);
    const auto session = server().session("sess-1");
    EXPECT_EQ(session["events"], nlohmann::ordered_json({"detected", "start", "end", "eject"}));
    EXPECT_EQ(session["status"], "Completed");

    const auto batches = server().requests("/api/session/log_file");
    ASSERT_EQ(batches.size(), 2u);
    // 24 files fill one batch of 20 and leave 4 for the last.
    EXPECT_EQ(batches[0].json()["entries"].size(), 20u);
    EXPECT_EQ(batches[1].json()["entries"].size(), 4u);
    const auto entry = batches[0].json()["entries"][0];
    EXPECT_EQ(entry["drive_name"], VOLUME);
    const std::string source = entry["source_path"];
    // Which file comes first depends on the scan, so the expected values are worked out from the
    // path that the record itself gives.
    const std::string relative = source.substr(std::string("/Volumes/CARD/").size());
    EXPECT_EQ(entry["target_path"], fs::weakly_canonical(local_file(VOLUME, relative)).string());
    EXPECT_EQ(entry["action"], "COPY");
    EXPECT_EQ(entry["file_size"],
              static_cast<std::int64_t>(fs::file_size(local_file(VOLUME, relative))));

    // A last progress report between the eject and the completion.
    const auto eject_at = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
        return r.path == "/api/session/notify_event" && r.json()["event"] == "eject";
    });
    // The next line steps on from this position, so the search must have found something.
    ASSERT_NE(eject_at, requests.end());
    EXPECT_EQ(std::next(eject_at)->path, "/api/session/progress");
    const auto complete = requests.back().json();
    EXPECT_EQ(requests.back().path, "/api/session/complete");
    EXPECT_EQ(complete["total_size_bytes"], total);
    // The completion repeats the mount time given at registration, which ties both reports to the
    // same session.
    EXPECT_EQ(complete["start_time"], start["mount_time"]);
    // These times are compared as text, which follows time order as long as both are written in
    // the same format. Equality is allowed because the eject may finish within the same unit of
    // time.
    EXPECT_GE(complete["eject_time"].get<std::string>(), complete["end_time"].get<std::string>());

    ASSERT_EQ(events.ejects.size(), 1u);
    EXPECT_TRUE(events.ejects[0].success);
    EXPECT_TRUE(events.ejects[0].automatic);
    EXPECT_EQ(events.total_percent.back(), 100.0);
    EXPECT_EQ(events.file_percent.back(), 100.0);
    EXPECT_FALSE(engine->is_transfer_active());
}

TEST_P(SftpVolume, SecondRunPlansEverySyncedFileSkipAndRewritesNothing) {
    const std::vector<CardFile> media = {{"DCIM/A.JPG", 4000}, {"DCIM/B.JPG", 7000}, {"C.MOV", 0}};
    build_card(media);
    auto engine = make_engine();
    sync_volume(*engine);
    remount();
    std::vector<FileState> before;
    // Taken after the first run and before the second, so a difference found later can come from
    // the second run alone.
    for (const auto& f : media) before.push_back(state_of(local_file(VOLUME, f.relative)));
    // Both logs are emptied, so the checks below see nothing of the first run. Otherwise its COPY
    // records and "Transferring" lines would fail them.
    server().reset();
    events.lines.clear();

    sync_volume(*engine);

    auto sorted = records();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted,
              (std::vector<std::string>{"SKIP C.MOV", "SKIP DCIM/A.JPG", "SKIP DCIM/B.JPG"}));
    for (std::size_t i = 0; i < media.size(); ++i) {
        const FileState after = state_of(local_file(VOLUME, media[i].relative));
        // An unchanged inode rules out that the file was staged and renamed into place again; the
        // unchanged time rules out a write into the old file.
        EXPECT_EQ(after.inode, before[i].inode) << media[i].relative;
        EXPECT_EQ(after.mtime, before[i].mtime) << media[i].relative;
    }
    EXPECT_FALSE(any_line_starting(events.messages(), "Transferring"));
    EXPECT_EQ(events.total_percent.back(), 100.0);
    // 4000 + 7000 + 0 bytes: the reported total covers the card's files even though this run
    // transferred none of them.
    EXPECT_EQ(server().requests("/api/session/complete").at(0).json()["total_size_bytes"], 11000);
    EXPECT_TRUE(station().is_ejected(VOLUME));
}

TEST_P(SftpVolume, JobProgressNamesEachFileAsItStartsAndClearsAtTheCardsEnd) {
    build_card({{"DCIM/A.JPG", 4000}, {"DCIM/B.JPG", 7000}, {"C.MOV", 9000}});
    // The callbacks must exist before the engine does, so the lambda reads this pointer, which is
    // filled in afterwards. No card is processed before sync_volume, so it is set when the first
    // "Transferring" line comes.
    SyncEngine* engine_ptr = nullptr;
    std::vector<JobProgress> seen;  // at each "Transferring" line
    auto callbacks = events.callbacks();
    // The init-capture copies the recording callback before the assignment replaces it. Calling it
    // first keeps the events complete for the checks on messages; the other tests wrap callbacks
    // in the same way.
    callbacks.on_log = [&, record = callbacks.on_log](const std::string& line) {
        record(line);
        // The callback gets raw lines, which carry a prefix before the message. Matching from the
        // closing bracket on ties the word to the start of the message.
        if (line.find("] Transferring ") != std::string::npos) {
            seen.push_back(engine_ptr->job_progress());
        }
    };
    auto engine = make_engine(callbacks);
    engine_ptr = engine.get();
    sync_volume(*engine);
    ASSERT_EQ(seen.size(), 3u);
    std::vector<std::string> files;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].volume, VOLUME);
        EXPECT_EQ(seen[i].files_total, 3);
        // The file just starting is not yet counted as done: the three lines see 0, 1 and 2 of 3
        // files.
        EXPECT_EQ(seen[i].files_done, static_cast<std::int64_t>(i));
        // 4000 + 7000 + 9000 bytes, the same at each line because the total is known before the
        // first file starts.
        EXPECT_EQ(seen[i].bytes_total, 20000);
        files.push_back(seen[i].current_file);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"C.MOV", "DCIM/A.JPG", "DCIM/B.JPG"}));
    // An empty volume name marks that no card is being worked on.
    EXPECT_EQ(engine->job_progress().volume, "");
}

TEST_P(SftpVolume, DifferingLocalFileIsKeptAndRemoteStoredBesideOnce) {
    build_card({{"A001.MOV", 5000}});
    // A few bytes of text against 5000 on the card, so the two cannot be taken for the same file.
    test::write_file(local_file(VOLUME, "A001.MOV"), "the wrangler's own take");
    auto engine = make_engine();
    sync_volume(*engine);

    EXPECT_EQ(read_file(local_file(VOLUME, "A001.MOV")), "the wrangler's own take");
    // The number goes between stem and extension, so the copy keeps its file type.
    EXPECT_EQ(read_file(local_file(VOLUME, "A001_1.MOV")), read_file(card_source("A001.MOV")));
    EXPECT_TRUE(contains_in_order(events.messages(), {"Renaming and copying A001_1.MOV..."}));
    EXPECT_EQ(records(), std::vector<std::string>{"RENAME_COPY A001_1.MOV"});

    // The card comes back (its eject failed, say): the copy beside is found.
    remount();
    // With the first run's record gone, the comparison below sees the second run alone.
    server().reset();
    sync_volume(*engine);
    // The planner must also compare the card's file with the numbered copy. Looking just at
    // A001.MOV, which still differs, it would store the same take again as A001_2.MOV.
    EXPECT_EQ(records(), std::vector<std::string>{"SKIP A001_1.MOV"});
    EXPECT_FALSE(fs::exists(local_file(VOLUME, "A001_2.MOV")));
}

// The file cut short stays under its hidden staged name, with the record of
// what reached the disk, for the retry to take up; it never shows under its
// own name until it is whole.
TEST_P(SftpVolume, SessionsKilledMidFileAreRetriedAndTheCutFileStaysHiddenUntilWhole) {
    // Small pieces keep the reader close behind the writer, so most of the
    // file is still on the station when the sessions die.
    options.transfer_chunk_bytes = 1 << 20;
    // Retries follow at once, so the test does not sit through the usual pause.
    options.retry_delay = 0ms;
    // BIG.MOV is 48 pieces of 1 MiB, while each of the two small files fits into one. This leaves
    // a wide stretch in which the large file is partly done.
    const std::vector<CardFile> media = {{"A.JPG", 3000}, {"B.JPG", 4000}, {"BIG.MOV", 48u << 20}};
    build_card(media);

    std::atomic<bool> killed = false;
    std::vector<std::string> seen_at_retry;
    auto callbacks = events.callbacks();
    callbacks.on_file_progress = [&, record = callbacks.on_file_progress](double percent) {
        record(percent);
        // The order of the conditions matters: exchange runs just for a report from the middle of
        // a file. If it ran first, the report of 0 percent would use up the single kill. Later
        // reports find the flag set and leave the retry's session alone.
        if (percent > 0.0 && percent < 100.0 && !killed.exchange(true)) station().kill_sessions();
    };
    callbacks.on_log = [&, record = callbacks.on_log](const std::string& line) {
        record(line);
        // The line announcing the second attempt is the moment between the two, so the listing
        // shows what the first one left before the retry changes it.
        if (line.ends_with("SFTP attempt 2/3 for CARD..."))
            seen_at_retry = files_below(local_root());
    };
    auto engine = make_engine(callbacks);
    sync_volume(*engine);

    // Without a kill the rest would merely check an undisturbed copy, so the test ends here in
    // that case.
    ASSERT_TRUE(killed);
    EXPECT_EQ(seen_at_retry,
              (std::vector<std::string>{"CARD/.BIG.MOV.tavrel-part", "CARD/.BIG.MOV.tavrel-resume",
                                        "CARD/A.JPG", "CARD/B.JPG"}));
    expect_copied(media);
    // The whole listing again: the staged file and its record must both be gone once BIG.MOV has
    // its name.
    EXPECT_EQ(files_below(local_root()),
              (std::vector<std::string>{"CARD/A.JPG", "CARD/B.JPG", "CARD/BIG.MOV"}));
    const auto messages = events.messages();
    EXPECT_TRUE(any_line_starting(messages, "SFTP error: "));
    // 48 MiB and 7000 bytes are 50338648 bytes, shown as 0.05 GB. The total counts each file once,
    // although BIG.MOV was started twice.
    EXPECT_TRUE(
        contains_in_order(messages, {"SFTP attempt 1/3 for CARD...", "SFTP attempt 2/3 for CARD...",
                                     "Success: CARD sync completed. Total size: 0.05 GB."}));
    auto sorted = records();
    std::sort(sorted.begin(), sorted.end());
    // Records are written per attempt. The first reports COPY for all three files, including the
    // one cut short; the second reports SKIP for the two finished files and COPY for BIG.MOV
    // again.
    EXPECT_EQ(sorted, (std::vector<std::string>{"COPY A.JPG", "COPY B.JPG", "COPY BIG.MOV",
                                                "COPY BIG.MOV", "SKIP A.JPG", "SKIP B.JPG"}));
    // One start in spite of two attempts: the retry continues the same session.
    EXPECT_EQ(server().session("sess-1")["events"],
              nlohmann::ordered_json({"detected", "start", "end", "eject"}));
}

TEST_P(SftpVolume, StationGoneFailsThreeAttemptsFiveSecondsApart) {
    build_card({{"A.JPG", 3000}});
    // Attempts and the pauses between them, in order; the pause is taken,
    // not waited.
    std::vector<std::string> steps;
    // Replaces the waiting itself, so the real delay can be checked without the test lasting ten
    // seconds. The delay option stays at its default here.
    options.retry_pause = [&](std::chrono::milliseconds delay) {
        steps.push_back(fmt::format("pause {} ms", delay.count()));
    };
    auto callbacks = events.callbacks();
    callbacks.on_log = [&, record = callbacks.on_log](const std::string& line) {
        record(line);
        // The line comes after the scan and before the first attempt, so the card is known but
        // none of the attempts can connect.
        if (line.ends_with("Using advanced file comparison transfer for CARD."))
            station().stop_hard();
        if (line.find("] SFTP attempt ") != std::string::npos) steps.push_back("attempt");
    };
    auto engine = make_engine(callbacks);
    sync_volume(*engine);

    // The station has stopped listening on this port, so the system refuses the connection, and
    // the same text must appear in the log, in the final error and in the session.
    const std::string refused = fmt::format("Could not connect to {} port {}: Connection refused",
                                            station().host(), station().port());
    const auto messages = events.messages();
    EXPECT_TRUE(contains_in_order(
        messages,
        {"SFTP attempt 1/3 for CARD...", "SFTP error: " + refused, "SFTP attempt 2/3 for CARD...",
         "SFTP error: " + refused, "SFTP attempt 3/3 for CARD...", "SFTP error: " + refused,
         "Error: Sync failed for CARD. Reason: " + refused}))
        << ::testing::PrintToString(messages);
    // Three attempts have two pauses between them. None follows the last one, since nothing is
    // left to wait for.
    EXPECT_EQ(steps, (std::vector<std::string>{"attempt", "pause 5000 ms", "attempt",
                                               "pause 5000 ms", "attempt"}));

    const auto session = server().session("sess-1");
    EXPECT_EQ(session["status"], "Failed");
    EXPECT_EQ(session["error"], refused + " after 3/3 attempts");
    // No start event: it is sent once a connection stands, and here none did. The tests that fail
    // after connecting expect both events.
    EXPECT_EQ(session["events"], nlohmann::ordered_json({"detected"}));
    EXPECT_EQ(server().requests("/api/session/progress").size(), 4u);  // Scanning, 3 x Syncing
    EXPECT_FALSE(engine->is_transfer_active());
    EXPECT_TRUE(files_below(local_root()).empty());
}

// One way for the card to change between scan and copy. The change is a plain function pointer, so
// the lambda given for it cannot capture anything and gets the station as its argument. The name
// becomes part of the test's name.
struct CardChange {
    const char* name;
    void (*change)(test::StationDouble& station);
    const char* reason_start;
};

// Built on the base fixture and not on SftpVolume, so its parameter is the change, and the
// transfer engine stays at the fixture's default.
class RemoteFileChangedAfterScan : public SftpVolumeBase,
                                   public ::testing::WithParamInterface<CardChange> {};

TEST_P(RemoteFileChangedAfterScan, FailsEveryAttemptAndLeavesNoFileBehind) {
    options.retry_delay = 0ms;
    build_card({{"A.JPG", 3000}, {"B.MOV", 5000}});
    auto callbacks = events.callbacks();
    callbacks.on_log = [&, record = callbacks.on_log](const std::string& line) {
        record(line);
        // The scan has already listed B.MOV with its size when this line is logged, so the
        // attempts work from a list that no longer fits the card.
        if (line.ends_with("Using advanced file comparison transfer for CARD."))
            GetParam().change(station());
    };
    auto engine = make_engine(callbacks);
    sync_volume(*engine);

    // A.JPG is copied when the scan listed it before B.MOV; B.MOV never
    // appears, under its own name or a numbered one.
    const auto files = files_below(local_root());
    EXPECT_TRUE(files.empty() || files == std::vector<std::string>{"CARD/A.JPG"})
        << ::testing::PrintToString(files);
    const auto messages = events.messages();
    // The line is logged before the file is opened on the station, so each of the three attempts
    // leaves one although none receives any data.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Transferring B.MOV..."), 3)
        << ::testing::PrintToString(messages);
    const auto failed = std::find_if(messages.begin(), messages.end(), [](const auto& line) {
        return line.starts_with("Error: Sync failed for CARD. Reason: ");
    });
    // The iterator is read just below, so a missing line must end the test first.
    ASSERT_NE(failed, messages.end());
    const std::string reason =
        failed->substr(std::string("Error: Sync failed for CARD. Reason: ").size());
    EXPECT_TRUE(reason.starts_with(GetParam().reason_start)) << reason;
    // The server gets the same reason as the log, followed by the count of attempts.
    EXPECT_EQ(server().session("sess-1")["error"], reason + " after 3/3 attempts");
    // The connection itself worked, so start was sent, and it was sent once over three attempts.
    EXPECT_EQ(server().session("sess-1")["events"], nlohmann::ordered_json({"detected", "start"}));
    EXPECT_FALSE(station().is_ejected(VOLUME));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RemoteFileChangedAfterScan,
    ::testing::Values(CardChange{
        "Removed", [](test::StationDouble& s) { fs::remove(s.host_path("/Volumes/CARD/B.MOV")); },
        "SFTP server: No such file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SftpVolume, LocalFileWhereAFolderMustGoFailsEachAttemptSendingStartOnce) {
    options.retry_delay = 0ms;
    build_card({{"DCIM/X.JPG", 3000}});
    // A plain file takes the name of the folder that DCIM/X.JPG needs, so the folder cannot be
    // made and retrying does not help.
    test::write_file(local_file(VOLUME, "DCIM"), "not a folder");
    auto engine = make_engine();
    sync_volume(*engine);

    const auto messages = events.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const auto& line) { return line.starts_with("SFTP error: "); }),
              3);
    EXPECT_TRUE(any_line_starting(messages, "Error: Sync failed for CARD. Reason: "));
    EXPECT_EQ(server().session("sess-1")["events"], nlohmann::ordered_json({"detected", "start"}));
    EXPECT_EQ(server().session("sess-1")["status"], "Failed");
    // The obstacle belongs to the user: it must neither be deleted nor replaced to make room for
    // the folder.
    EXPECT_EQ(read_file(local_file(VOLUME, "DCIM")), "not a folder");
}

TEST_P(SftpVolume, EmptyVolumeConnectsAndClosesWithTheLocalFolderSize) {
    station().create_volume(VOLUME);
    // Junk does not count, so this card has files on it and is still announced with 0 files.
    station().create_file(station_path(".DS_Store"), "junk");
    // Left from an earlier time and not on the card. Its 1234 bytes are the size expected in the
    // completion report.
    test::write_file(local_file(VOLUME, "earlier.bin"), std::string(1234, 'x'));
    auto engine = make_engine();
    sync_volume(*engine);

    // An empty card goes through the same four events as a full one, so the server does not see
    // the session hang.
    EXPECT_EQ(server().session("sess-1")["events"],
              nlohmann::ordered_json({"detected", "start", "end", "eject"}));
    // With no files there are no records, and no empty batch is sent either.
    EXPECT_TRUE(server().requests("/api/session/log_file").empty());
    EXPECT_EQ(server().requests("/api/session/complete").at(0).json()["total_size_bytes"], 1234);
    EXPECT_TRUE(contains_in_order(
        events.messages(),
        {"Alert: CARD detected (0 files). Sync starting...", "SFTP attempt 1/3 for CARD...",
         "Safe eject completed for CARD.", "Success: CARD sync completed. Total size: 0.00 GB."}));
}

// One way for reporting to go wrong. The arrange function may change the server, the configuration
// or both.
struct ServerTrouble {
    const char* name;
    void (*arrange)(test::ReportingDouble& server, RuntimeConfig& config);
    const char* line;  // expected among the engine's lines, or empty
};

class ReportingTrouble : public SftpVolumeBase,
                         public ::testing::WithParamInterface<ServerTrouble> {};

TEST_P(ReportingTrouble, CopyCompletesAndEjects) {
    build_card({{"A.JPG", 3000}, {"B.JPG", 2000}});
    // A local copy that arrange may alter. It must be handed to sync_volume below, since the
    // overload without a configuration would take a fresh one and lose the change.
    RuntimeConfig cfg = config();
    GetParam().arrange(server(), cfg);
    auto engine = make_engine();
    sync_volume(*engine, cfg);

    EXPECT_EQ(files_below(local_root()), (std::vector<std::string>{"CARD/A.JPG", "CARD/B.JPG"}));
    EXPECT_TRUE(station().is_ejected(VOLUME));
    const auto messages = events.messages();
    EXPECT_TRUE(
        contains_in_order(messages, {"Success: CARD sync completed. Total size: 0.00 GB."}));
    // An empty string begins with its terminating zero, so this skips the check for the case that
    // expects no particular line.
    if (*GetParam().line) {
        EXPECT_TRUE(contains_in_order(messages, {GetParam().line}))
            << ::testing::PrintToString(messages);
    }
}

// Down and NotFound fail at the session start and share one message. FailsAfterStart leaves the
// start path out of its list, so registration succeeds and the later calls fail. Disabled clears
// both ids and names no line to look for.
INSTANTIATE_TEST_SUITE_P(
    Troubles, ReportingTrouble,
    ::testing::Values(ServerTrouble{"Down",
                                    [](test::ReportingDouble&, RuntimeConfig& cfg) {
                                        cfg.saas_api_url = "http://127.0.0.1:1";
                                    },
                                    "SaaS session/start unreachable; continuing local SFTP."},
                      ServerTrouble{"NotFound",
                                    [](test::ReportingDouble& s, RuntimeConfig&) {
                                        s.set_reply(test::Reply::NotFound);
                                    },
                                    "SaaS session/start unreachable; continuing local SFTP."},
                      ServerTrouble{"FailsAfterStart",
                                    [](test::ReportingDouble& s, RuntimeConfig&) {
                                        for (const char* path :
                                             {"/api/session/progress", "/api/session/log_file",
                                              "/api/session/notify_event", "/api/session/complete"})
                                            s.set_reply(path, test::Reply::ServerError);
                                    },
                                    "SaaS session registered: sess-1"},
                      ServerTrouble{"Disabled",
                                    [](test::ReportingDouble&, RuntimeConfig& cfg) {
                                        cfg.license_id = "";
                                        cfg.profile_id = "";
                                    },
                                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SftpVolume, FailedEjectStillCompletesWithEjectTimeEqualToEndTime) {
    build_card({{"A.JPG", 3000}});
    // Set before the cycle, because the eject follows the copy within the same run.
    station().set_eject_failure(true);
    auto engine = make_engine();
    sync_volume(*engine);

    const auto complete = server().requests("/api/session/complete").at(0).json();
    // With no eject there is no eject time of its own, so the end time stands in and the field is
    // still filled.
    EXPECT_EQ(complete["eject_time"], complete["end_time"]);
    // The eject event is held back, while the session still completes: the files are all copied,
    // and that decides success.
    EXPECT_EQ(server().session("sess-1")["events"],
              nlohmann::ordered_json({"detected", "start", "end"}));
    EXPECT_TRUE(contains_in_order(events.messages(),
                                  {"Success: CARD sync completed. Total size: 0.00 GB."}));
    EXPECT_TRUE(any_line_starting(events.messages(), "Safe eject failed for CARD: "));
    ASSERT_EQ(events.ejects.size(), 1u);
    EXPECT_FALSE(events.ejects[0].success);
    EXPECT_EQ(events.ejects[0].failed, std::vector<std::string>{VOLUME});
    EXPECT_EQ(events.ejects[0].error, "Failed to eject CARD.");
    EXPECT_TRUE(station().is_mounted(VOLUME));
}

TEST_P(SftpVolume, StopDuringADownloadInterruptsAndFailsTheSession) {
    // Pieces of 1 MiB split the 32 MiB file into many reports, so one from the middle of the file
    // is sure to come before its end.
    options.transfer_chunk_bytes = 1 << 20;
    build_card({{"A.JPG", 3000}, {"BIG.MOV", 32u << 20}});
    // The mutex guards the two flags below. They are declared before the engine, so they outlive
    // it even when an assertion leaves the test early; the callback uses them from the transfer.
    std::mutex mutex;
    std::condition_variable changed;
    bool in_download = false;
    bool stop_asked = false;
    auto callbacks = events.callbacks();
    callbacks.on_file_progress = [&, record = callbacks.on_file_progress](double percent) {
        record(percent);
        if (percent <= 0.0 || percent >= 100.0) return;
        {
            std::lock_guard lock(mutex);
            // Just the first report from the middle of a file is held. Later ones return at once,
            // so the transfer can wind down after the stop.
            if (in_download) return;
            in_download = true;
        }
        // The inner block has released the mutex by now. It is not recursive, so taking it again
        // below while still holding it would deadlock.
        changed.notify_all();
        // Hold the download here until the stop has been asked for.
        std::unique_lock lock(mutex);
        // The limit lets the transfer go on if the test has already failed and will not ask for a
        // stop.
        changed.wait_for(lock, 60s, [&] { return stop_asked; });
    };
    auto engine = make_engine(callbacks);
    // The cycle runs on the engine's own worker here, which leaves this thread free to ask for the
    // stop while the download is held.
    engine->start();
    {
        std::unique_lock lock(mutex);
        // The condition is checked before waiting, so a report that came earlier is not missed.
        ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return in_download; }));
    }
    // The library transfer reads on a thread of its own, which must be there while the download is
    // held. The OpenSSH variant is not checked for it.
    if (GetParam() == TransferEngine::LibsshSftp) {
        const auto names = test::thread_names();
        EXPECT_NE(std::find(names.begin(), names.end(), "SftpReader"), names.end());
    }
    const auto asked = std::chrono::steady_clock::now();
    // The stop is requested before the callback is let go. The other way round, the download could
    // run on, or even finish, before the engine learned of the stop.
    engine->request_stop();
    {
        std::lock_guard lock(mutex);
        stop_asked = true;
    }
    changed.notify_all();
    // Called after the callback has been released; otherwise a stop that waits for the worker
    // would be held up by it.
    engine->stop();
    // Well below the callback's limit of 60 seconds, so a run that got free just through that
    // limit fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);

    const auto messages = events.messages();
    EXPECT_TRUE(contains_in_order(messages, {"Transferring BIG.MOV...",
                                             "Sync interrupted for CARD.", "Sync worker stopped."}))
        << ::testing::PrintToString(messages);
    EXPECT_EQ(server().session("sess-1")["status"], "Failed");
    EXPECT_EQ(server().session("sess-1")["error"], "Sync interrupted by user.");
    // A.JPG had every byte when the stop came: it has its name with the
    // card's bytes, or (stopped before its flush) none yet. The file cut
    // short never takes its name: it stays hidden, with the record of what
    // reached the disk, for the next copy to take up.
    std::vector<std::string> kept;
    std::vector<std::string> hidden;
    // The conditional picks one of the two lists by reference, and a leading dot marks a staged
    // file or its record. This way each group can be checked on its own.
    for (const auto& file : files_below(local_root()))
        (fs::path(file).filename().string().starts_with(".") ? hidden : kept).push_back(file);
    EXPECT_TRUE(kept.empty() || kept == std::vector<std::string>{"CARD/A.JPG"})
        << ::testing::PrintToString(kept);
    // Both hidden files or neither: a staged file without its record, or a record without its
    // file, fails the test.
    EXPECT_TRUE(hidden.empty() ||
                hidden == (std::vector<std::string>{"CARD/.BIG.MOV.tavrel-part",
                                                    "CARD/.BIG.MOV.tavrel-resume"}))
        << ::testing::PrintToString(hidden);
    if (!kept.empty()) {
        EXPECT_EQ(read_file(local_file(VOLUME, "A.JPG")), read_file(card_source("A.JPG")));
    }
    EXPECT_FALSE(station().is_ejected(VOLUME));
    EXPECT_FALSE(engine->is_transfer_active());
}

TEST_P(SftpVolume, StopDuringTheRetryPauseInterruptsAtTheNextAttempt) {
    // Long enough for the stop to fall within the pause that follows the first error.
    options.retry_delay = 1500ms;
    build_card({{"DCIM/X.JPG", 3000}});
    // Makes each attempt fail after connecting, so the engine gets to the pause between attempts.
    test::write_file(local_file(VOLUME, "DCIM"), "not a folder");
    auto engine = make_engine();
    engine->start();
    // Waits for the first error line, after which the engine is about to pause. If no such line
    // appears, the stop would test something else, so the test ends.
    ASSERT_TRUE(events.wait_until([](const test::EngineEvents& e) {
        return std::any_of(e.lines.begin(), e.lines.end(), [](const std::string& line) {
            return line.find("] SFTP error: ") != std::string::npos;
        });
    }));
    engine->stop();

    const auto messages = events.messages();
    EXPECT_TRUE(contains_in_order(messages, {"SFTP attempt 1/3 for CARD...",
                                             "Sync interrupted for CARD.", "Sync worker stopped."}))
        << ::testing::PrintToString(messages);
    // The stop is noticed before the next attempt is announced, so the pause leads straight to the
    // interruption.
    EXPECT_FALSE(any_line_starting(messages, "SFTP attempt 2/3"));
    EXPECT_EQ(server().session("sess-1")["error"], "Sync interrupted by user.");
}

// ---------------------------------------------------------------------------
// A hostile station: names chosen to climb out of the volume folder

TEST_P(SftpVolume, NewlineInARemoteNameListsNothingOutsideTheVolume) {
    // The name with a bar is an unusual but valid one; if the file is copied, it must arrive under
    // exactly that name.
    build_card({{"A.JPG", 3000}, {"we|ird.MOV", 2000}});
    // The scan reads one path per line: the part after the newline is read
    // as the path "/etc/passwd", which exists on the station.
    station().create_file(station_path("evil\n/etc/passwd"), "not a password file", T0);
    auto engine = make_engine();
    sync_volume(*engine);

    // The search starts one level above the local root, so a file written beside the root would
    // show up too. This is why the paths begin with the root's own folder name.
    for (const auto& file : files_below(local_root().parent_path())) {
        EXPECT_TRUE(file == "footage/CARD/A.JPG" || file == "footage/CARD/we|ird.MOV") << file;
    }
    // The card holds a file that the listing could not name: the volume
    // fails, naming what it read, and the card stays in place.
    const auto messages = events.messages();
    EXPECT_TRUE(any_line_starting(
        messages, "Error: Sync failed for CARD. Reason: Invalid remote path for volume 'CARD': "))
        << ::testing::PrintToString(messages);
    EXPECT_FALSE(station().is_ejected(VOLUME));
}

TEST_P(SftpVolume, TwoRemoteNamesForOneLocalPathCopyOnceThenSkip) {
    build_card({{"A.JPG", 3000}});
    // Both paths mean the same file, since a doubled slash counts as one. Size and time match what
    // build_card made, so the second record finds the finished copy equal and skips it.
    const std::vector<RemoteFileRecord> remote = {{"/Volumes/CARD/A.JPG", "File", 3000, T0},
                                                  {"/Volumes/CARD//A.JPG", "File", 3000, T0}};
    transfer(remote);

    EXPECT_EQ(files_below(local_root()), std::vector<std::string>{"CARD/A.JPG"});
    EXPECT_EQ(read_file(local_file(VOLUME, "A.JPG")), read_file(card_source("A.JPG")));
    const auto messages = events.messages();
    EXPECT_FALSE(any_line_starting(messages, "SFTP error: "));
    // A count of 1 shows the skip. A second copy would have logged the line again, and a name
    // clash would have left A_1.JPG in the listing above.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Transferring A.JPG..."), 1);
}

TEST_P(SftpVolume, HostileScanLinesWriteNothingOutsideTheVolumeFolder) {
    build_card({{"B.JPG", 3000}});
    // The file really exists on the station, outside the card, so a path that was followed there
    // would bring something back and be noticed.
    station().create_file("/escape.txt", "outside the card", T0);
    auto records_for = [](std::vector<std::string> paths) {
        std::vector<RemoteFileRecord> out;
        // Each record claims the size and time of B.JPG, so the paths are what sets them apart.
        for (auto& path : paths) out.push_back({std::move(path), "File", 3000, T0});
        return out;
    };
    // The first two climb to /escape.txt: from DCIM it takes three steps up, through CARD and
    // Volumes. The third names it outright. The fifth hides a newline among its parts and resolves
    // to a place inside the card where no file lies. The two spellings of B.JPG are harmless and
    // lead to one local file.
    const auto remote = records_for(
        {"/Volumes/CARD/../../escape.txt", "/Volumes/CARD/DCIM/../../../escape.txt", "/escape.txt",
         "/Volumes/CARD/./B.JPG", "/Volumes/CARD/x/\n/../../escape.txt", "/Volumes/CARD//B.JPG"});
    transfer(remote);

    // B.JPG may or may not have been copied before the failure, so the loop checks what is there
    // and does not require it.
    for (const auto& file : files_below(local_root().parent_path())) {
        EXPECT_EQ(file, "footage/CARD/B.JPG") << "written outside the volume folder";
    }
    // A listed file that cannot be stored is never passed over in silence:
    // the volume fails, naming it, and the card stays in place.
    EXPECT_TRUE(contains_in_order(
        events.messages(),
        {"Error: Sync failed for CARD. Reason: Invalid remote path for volume 'CARD': "
         "/escape.txt"}))
        << ::testing::PrintToString(events.messages());
    EXPECT_FALSE(station().is_ejected(VOLUME));
}

// Each test of SftpVolume runs once per engine, and SetUp passes the value on to the options.
INSTANTIATE_TEST_SUITE_P(Transfers, SftpVolume,
                         ::testing::Values(TransferEngine::Sftp, TransferEngine::LibsshSftp),
                         [](const auto& info) {
                             // The readable name replaces the running number in the test's name,
                             // so a failure shows which transfer it belongs to.
                             return info.param == TransferEngine::Sftp ? std::string("OpenSsh")
                                                                       : std::string("Libssh");
                         });

}  // namespace
}  // namespace tavrel
