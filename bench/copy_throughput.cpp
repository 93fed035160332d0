// Copy throughput: builds two camera cards on the capture-station double
// (BIGCARD: one large random file; SMALLCARD: many small ones), copies each
// with Tavrel's volume transfer (connection, per-file plan, reader/writer
// pipeline, staged files, eject) and, in the same run, with OpenSSH's sftp,
// scp -r and `ssh host cat`, all on the cipher Tavrel negotiated. Prints
// MiB/s, the ratios, the time of the remote scan and Tavrel's peak memory.
// Needs root (the station double). Run without arguments for the full cards,
// or e.g. `--large-mib 256 --small-count 200` for a quick look. With
// `--second-dest DIR --destinations-rounds N` (DIR on another drive than the
// copy's folder), only the engine as shipped: to one destination and to two,
// alternately, N times each for each card.

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/saas_client.hpp"
#include "core/scan/batched_scan.hpp"
#include "core/sftp/openssh.hpp"
#include "core/ssh/library.hpp"
#include "core/sync_engine/engine_hooks.hpp"
#include "core/sync_engine/openssh_sftp_transfer.hpp"
#include "core/sync_engine/sftp_transfer.hpp"
#include "core/sync_engine/shell_quote.hpp"
#include "core/sync_engine/station_link.hpp"
#include "core/sync_engine/volume_copy.hpp"
#include "support/station_double.hpp"
#include "support/station_login.hpp"
#include "support/station_ssh.hpp"

namespace fs = std::filesystem;
using namespace tavrel;
using namespace tavrel::test;
using Clock = std::chrono::steady_clock;
using tavrel::bench::median;

namespace {

constexpr double MiB = 1024.0 * 1024.0;
// These names are volume names: they stand below /Volumes on the station and again as the top
// folder of the copy, so a run's remote and local paths both depend on them.
constexpr const char* BIG_CARD = "BIGCARD";
constexpr const char* SMALL_CARD = "SMALLCARD";

struct Settings {
    std::uint64_t large_mib = 2048;
    int small_count = 2000;
    std::uint64_t small_kib = 256;
    // Turned off, the sftp, scp and `ssh host cat` rows are skipped; the row of Tavrel's own SFTP
    // client over ssh stays.
    bool openssh = true;
    // Turned off, sizes are still checked; what falls away is the byte comparison of the shipped
    // engine and of the SFTP client.
    bool verify = true;
    bool compare_variants = true;
    // With rounds, only the engine: as shipped and without checks,
    // alternately, this many times each for each card.
    int checks_rounds = 0;
    // With rounds, only the engine as shipped: one destination and two.
    int destinations_rounds = 0;
    // Left empty, main puts a temporary folder here. The runs use a "copy" folder below it.
    fs::path dest_root;
    fs::path second_dest;
};

// One file under its two names: "/Volumes/BIGCARD/large.bin" on the station is "BIGCARD/large.bin"
// below the copy's folder.
struct CardFile {
    std::string remote;  // station path
    std::string local;   // below the copy's folder: "<volume>/<path in the volume>"
    std::uint64_t size;
};

// The order of `files` matters: FolderSink asks for the files in this order and matches the
// incoming data to them by position.
struct Card {
    std::string volume;
    std::vector<CardFile> files;
};

std::uint64_t bytes_of(const Card& card) {
    std::uint64_t total = 0;
    for (const auto& f : card.files) total += f.size;
    return total;
}

// Creates the file on the station and records it on the card in one step, so that the list
// check_copy later goes through matches what was really made. The card's volume has to be set
// before the first call, as both paths are built from it.
void add_file(StationDouble& station, Card& card, const std::string& relative, std::uint64_t size,
              std::uint64_t seed) {
    const std::string remote = fmt::format("/Volumes/{}/{}", card.volume, relative);
    station.create_random_file(remote, size, seed, 1700000000);
    card.files.push_back({remote, card.volume + "/" + relative, size});
}

// Designated initializers have to follow the order in which RuntimeConfig declares its members; a
// new entry goes in its declared place, not at the end.
RuntimeConfig station_config(const StationDouble& station, const fs::path& dest) {
    // No reporting server: the figures are those of the copy alone.
    return {.license_id = "",
            .profile_name = "Bench",
            .remote_ip = station.address(),
            .ssh_username = station.user(),
            .ssh_password = station.password(),
            .check_interval_mins = 5,
            .saas_api_url = "",
            .local_target_folder = dest.string(),
            .profile_id = ""};
}

// Filled in by copy_with_tavrel and read by main after the table's runs. Without a completed scan
// `scan_seconds` stays empty, which the report shows as -1.00.
struct TavrelRun {
    std::optional<double> scan_seconds;
    std::string cipher;
};

// How the engine copies in one row of the table.
struct EngineVariant {
    // Variants are built by position, as in {openssh_usable, true, true, {}}. Swapping two of
    // these bools would still compile and would change what a row measures.
    bool over_openssh = true;  // else the SSH library's transfer
    bool flush_to_disk = true;
    bool checks = true;  // XXH3-128 in the stream, read-back, ASC MHL manifest
    // A second destination, on another drive; empty: the copy's folder alone.
    fs::path second_dest;
};

// Declared ahead of its definition because copy_with_tavrel uses it for the second destination. An
// empty answer means that the copy is good; otherwise it is the first problem found.
std::string check_copy(const StationDouble& station, const Card& card, const fs::path& dest,
                       bool compare_bytes);

// One volume through the engine: the scan (timed apart), then the transfer
// with its connection, plans, downloads, checks, manifest and the eject. The
// ejected card is mounted again for the next contender.
double copy_with_tavrel(StationDouble& station, const Card& card, const fs::path& dest,
                        EngineVariant variant, TavrelRun& run) {
    // A known_hosts path of its own for this run, so that no host key stored by an earlier
    // contender plays a part.
    TempDir keys("tavrel-bench-keys");
    SyncEngineOptions options;
    options.known_hosts_path = keys / "known_hosts";
    options.flush_to_disk = variant.flush_to_disk;
    // One switch drives both hashing and read-back, so a variant without checks pays for neither.
    options.hash_copies = variant.checks;
    options.read_back_copies = variant.checks;
    // The engine's failure is picked up from its log, by the text matched below. That text has to
    // stay in step with the engine's wording, or a failed sync would show up no earlier than in
    // the check of the copied files. With several matching lines the last one is kept.
    std::string failure;
    SyncCallbacks callbacks;
    callbacks.on_log = [&failure](const std::string& line) {
        if (line.find("] Error: Sync failed") != std::string::npos) failure = line;
    };
    // The card's object alone, as the engine would build it: the scan and
    // the transfer proper.
    const EngineHooks hooks(callbacks, options);
    StationLink link(options);
    const RuntimeConfig config = station_config(station, dest);
    const auto say = [&hooks](const std::string& line) { hooks.emit_log(line); };

    // The scan is timed on its own because its seconds go back to measure, which takes them off
    // the run; the report prints them separately.
    const auto scan_start = Clock::now();
    const auto records = link.station(config, say).scan_remote_file_tree(card.volume, {});
    run.scan_seconds = std::chrono::duration<double>(Clock::now() - scan_start).count();
    const fs::path local_dest = dest / card.volume;
    fs::create_directories(local_dest);
    VolumeJob job(card.volume, local_dest, config);
    job.remote_files = records;
    job.reporter = get_saas_reporter(config);
    job.sync_start_iso = utc_now_iso();
    job.generation = 1;
    // measure empties the first destination but knows nothing of this one. A copy left here by an
    // earlier run has to go first, as the engine could otherwise find files already in place, and
    // the check below could pass on old files.
    if (!variant.second_dest.empty()) {
        fs::remove_all(variant.second_dest / card.volume);
        fs::create_directories(variant.second_dest / card.volume);
        CardDestination second;
        second.root = variant.second_dest.string();
        second.local_dest = variant.second_dest / card.volume;
        job.more_destinations.push_back(std::move(second));
    }
    // Moved into whichever transport is built below. Just one of the two branches runs, so the
    // settings are consumed once.
    TransportSettings settings = link.transport_settings(config);
    std::vector<std::unique_ptr<Transport>> transports;
    if (variant.over_openssh) {
        transports.push_back(std::make_unique<OpenSshSftpTransport>(std::move(settings)));
    } else {
        transports.push_back(std::make_unique<SftpTransport>(std::move(settings)));
    }
    // The job is moved in and must not be used after this; the volume's name is therefore taken
    // from `card` further down.
    VolumeCopy(hooks, options, link.station(config, say), std::move(job))
        .transfer(std::move(transports), {});
    // The double's eject leaves the card's folder under Ejected. It is moved back before a logged
    // failure is thrown, so that the next contender finds the card even when this sync failed.
    const fs::path ejected = station.root() / "Ejected" / card.volume;
    if (fs::exists(ejected)) fs::rename(ejected, station.root() / "Volumes" / card.volume);
    // Turns a logged failure into an exception, which measure catches and reports as the problem
    // of this run.
    if (!failure.empty()) throw std::runtime_error(failure);
    // With one destination the scan is the whole of the time left out.
    if (variant.second_dest.empty()) return *run.scan_seconds;
    // The second copy is checked as the first is, outside the figures.
    const auto check_start = Clock::now();
    // Sizes alone are compared here. Checking and deleting the second copy happen inside the timed
    // call, so their time is added to what is left out: a scan of 2 s and a check of 3 s answer 5,
    // and a call of 25 s then counts as 20 s. The copy is deleted before a problem is thrown, so
    // it goes in either case.
    const std::string problem = check_copy(station, card, variant.second_dest, false);
    fs::remove_all(variant.second_dest / card.volume);
    if (!problem.empty()) throw std::runtime_error("second destination: " + problem);
    return *run.scan_seconds + std::chrono::duration<double>(Clock::now() - check_start).count();
}

// Writes what the SFTP client delivers into the copy's folder.
struct FolderSink : sftp::Receiver {
    // Held by reference: the card has to outlive the sink.
    const Card& card;
    fs::path dest;
    // Index of the next file to ask for. It can run ahead of `files_done`, the index of the file
    // now being received, because requests overlap: with five files asked for and two finished,
    // `next` is 5 while data still belongs to file 2. Paths for writing therefore come from
    // `files_done`.
    std::size_t next = 0;
    // Open exactly while a file has begun and not ended; data() and file_done() read their state
    // from that.
    std::ofstream out;

    FolderSink(const Card& c, fs::path d) : card(c), dest(std::move(d)) {}
    sftp::NextFile next_file() override {
        if (next == card.files.size()) return sftp::NextFile::end();
        const auto& f = card.files[next++];
        return {sftp::RemoteFile{f.remote, f.size}};
    }
    void data(const char* bytes, std::size_t size) override {
        // The first piece of a file opens it; later pieces find the stream open and are appended.
        if (!out.is_open()) {
            const fs::path local = dest / card.files[files_done].local;
            fs::create_directories(local.parent_path());
            out.open(local, std::ios::binary);
        }
        out.write(bytes, static_cast<std::streamsize>(size));
    }
    void file_done(std::uint64_t) override {
        // A file that brought no data, such as an empty one, has not been opened yet. It is
        // created here, or check_copy would miss it.
        if (!out.is_open()) {
            const fs::path local = dest / card.files[files_done].local;
            fs::create_directories(local.parent_path());
            out.open(local, std::ios::binary);
        }
        // Closing writes out the stream's buffer and lets the next data() open a new file; the
        // count then moves on to that file's path. Without either step the next file's bytes would
        // go to the wrong place.
        out.close();
        ++files_done;
    }
    std::size_t files_done = 0;
};

// The SFTP client over the system's OpenSSH client alone: login, then every
// file of the card read with requests in flight across files, written with
// plain buffered writes (no staging, no flush).
double copy_with_openssh_client(const StationDouble& station, const StationLogin& login,
                                const Card& card, const fs::path& dest) {
    TempDir keys("tavrel-bench-keys");
    sftp::OpenSshTarget target{station.host(), station.port(), station.user(),
                               keys / "known_hosts"};
    // Starts from this process's environment and lays the login's settings over it, replacing
    // variables of the same name.
    platform::Environment env = platform::current_environment();
    for (const auto& assignment : login.environment()) {
        // Splits at the first '=', so a value may hold more of them: "A=b=c" sets A to "b=c".
        const auto eq = assignment.find('=');
        env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
    }
    // A default stop token has no stop state behind it, so neither connecting nor reading can be
    // cancelled from here.
    auto client = sftp::connect_openssh_sftp(target, env, {}, std::stop_token{});
    FolderSink sink(card, dest);
    sftp::with_openssh_errors(target, [&] { client->read_files(sink, std::stop_token{}); });
    // Nothing is left out of the figures: connecting and logging in count as part of this
    // contender's time.
    return 0.0;
}

// Seconds of one ssh run of `command` (login included), and its output.
std::pair<double, std::string> timed_ssh(const StationLogin& login, const std::string& command) {
    const auto t0 = Clock::now();
    auto result = login.ssh(command);
    // Braced initializers are evaluated from left to right, so the clock is read before the output
    // is moved.
    return {std::chrono::duration<double>(Clock::now() - t0).count(), std::move(result.out)};
}

// Logs in once through the SSH library just to ask which cipher was agreed. main passes the answer
// to the OpenSSH tools and skips their rows when it is empty.
std::string negotiated_cipher(const StationDouble& station) {
    ssh::init_thread_logging();
    StationSession login(station);
    return login.session.cipher();
}

// Compares in blocks of 1 MiB. For two files of 2.5 MiB the third read brings 0.5 MiB from both
// and sets end-of-file, which ends the loop after that block too has been compared. Files of
// different length differ in gcount() at the latest when the shorter one ends.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
            return false;
    }
    // A file that could not be opened, or a read error, ends the loop without end-of-file and so
    // counts as different.
    return fa.eof() && fb.eof();
}

// Whether every file arrived with its size (and, when asked, its bytes).
std::string check_copy(const StationDouble& station, const Card& card, const fs::path& dest,
                       bool compare_bytes) {
    // Goes by the card's list and stops at the first mismatch; extra files in the folder go
    // unnoticed.
    for (const auto& f : card.files) {
        const fs::path local = dest / f.local;
        std::error_code ec;
        // With an error code file_size does not throw. A missing file sets `ec` and is reported as
        // a wrong size.
        if (fs::file_size(local, ec) != f.size || ec) return "wrong size: " + local.string();
        if (compare_bytes && !same_bytes(local, station.host_path(f.remote)))
            return "wrong bytes: " + local.string();
    }
    return {};
}

// Three states: a speed, a problem, or neither. Neither means that nothing was measured, as for an
// empty card or the small-file cell of the `cat` row.
struct Result {
    std::optional<double> mib_per_s;
    double cpu_seconds_per_gib = 0;  // client side: this process or the OpenSSH child
    std::string problem;
};

// CPU time of this process and of its ended children, in seconds.
double cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        ::getrusage(who, &u);
        // Adds user and system time, whole seconds and microseconds apart: 2 s and 500000 us make
        // 2.5. Callers use differences between two calls, so what was used earlier drops out.
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// `copy` answers the seconds of its run that the figures leave out.
Result measure(const std::function<double(const fs::path&)>& copy, const Card& card,
               const fs::path& dest, const std::function<std::string(const fs::path&)>& check) {
    Result result;
    // An empty card has no bytes to divide by; its result stays without speed and without problem.
    if (card.files.empty()) return result;
    fs::remove_all(dest);
    // The volume's folder has to exist beforehand: the sftp, scp and `cat` runs write to a path
    // directly below it.
    fs::create_directories(dest / card.volume);
    // Write back what earlier steps left dirty (the card, an earlier copy),
    // so that no contender pays for another's disk writes.
    ::sync();
    try {
        const auto t0 = Clock::now();
        const double cpu0 = cpu_seconds();
        const double left_out = copy(dest);
        // Wall time of the call less what the contender asked to leave out. The CPU figure below
        // gets no such deduction, so for the engine it includes the scan.
        const std::chrono::duration<double> took =
            Clock::now() - t0 - std::chrono::duration<double>(left_out);
        const double gib = static_cast<double>(bytes_of(card)) / MiB / 1024.0;
        // Read before the check, so that comparing files adds nothing to the CPU figure. 8 CPU
        // seconds for a 2048 MiB card give 4.0 per GiB.
        result.cpu_seconds_per_gib = (cpu_seconds() - cpu0) / gib;
        result.problem = check(dest);
        // A speed exists only for a copy that passed its check: 2048 MiB in 16 s are 128 MiB/s.
        if (result.problem.empty())
            result.mib_per_s = static_cast<double>(bytes_of(card)) / MiB / took.count();
    } catch (const std::exception& e) {
        // A contender that throws loses its own cell; the caller gets a normal result and can go
        // on with the next one.
        result.problem = e.what();
    }
    // Runs after success and failure alike, outside the timed part, so that the disk does not have
    // to hold two contenders' copies.
    fs::remove_all(dest);
    return result;
}

// Runs one tool to its end, with a limit of 30 minutes. `stdin_text` feeds sftp its commands and
// `stdout_file` takes the output of `cat`. A non-zero exit becomes an exception carrying the
// tool's error output, which measure turns into the row's problem.
void run_openssh(const std::vector<std::string>& argv, const StationLogin& login,
                 std::string_view stdin_text = {}, const fs::path& stdout_file = {}) {
    const auto r =
        run_process(argv, login.environment(), stdin_text, std::chrono::minutes(30), stdout_file);
    if (r.exit_code != 0)
        throw std::runtime_error(fmt::format("{} exited with {}: {}", argv[0], r.exit_code, r.err));
}

// The port flag is a parameter because ssh spells it -p while sftp and scp spell it -P. The
// options come first; callers append the target and paths behind them.
std::vector<std::string> openssh_command(const char* program, const StationLogin& login,
                                         const char* port_flag, const std::string& cipher) {
    std::vector<std::string> argv{program};
    const auto options = login.options(port_flag, cipher);
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

std::string cell(const Result& r, const Result& tavrel) {
    if (!r.mib_per_s) return "failed";
    const std::string cpu = fmt::format("{:4.1f} cpu-s/GiB", r.cpu_seconds_per_gib);
    // The reference row is recognised by address, not by value, so the caller has to pass the very
    // object from the table; a copy of it would be printed with a ratio to itself.
    if (&r == &tavrel || !tavrel.mib_per_s)
        return fmt::format("{:7.1f} MiB/s {}", *r.mib_per_s, cpu);
    // Above 1 means that Tavrel was faster: 300 MiB/s against 200 here prints 1.50x.
    return fmt::format("{:7.1f} MiB/s {} (Tavrel {:.2f}x)", *r.mib_per_s, cpu,
                       *tavrel.mib_per_s / *r.mib_per_s);
}

Settings parse_arguments(int argc, char** argv) {
    Settings s;
    // Takes the argument after the flag and moves the loop's index onto it. With the flag at 1,
    // the value is read at 2 and the loop goes on at 3, so a value is not mistaken for a flag.
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc)
            throw std::invalid_argument(std::string("missing value after ") + argv[i]);
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--large-mib")
            s.large_mib = std::stoull(value(i));
        else if (a == "--small-count")
            s.small_count = std::stoi(value(i));
        else if (a == "--small-kib")
            s.small_kib = std::stoull(value(i));
        else if (a == "--dest")
            s.dest_root = value(i);
        else if (a == "--tavrel-only")
            s.openssh = false;
        else if (a == "--no-verify")
            s.verify = false;
        else if (a == "--shipped-only")
            s.compare_variants = false;
        else if (a == "--checks-rounds")
            s.checks_rounds = std::stoi(value(i));
        else if (a == "--destinations-rounds")
            s.destinations_rounds = std::stoi(value(i));
        else if (a == "--second-dest")
            s.second_dest = value(i);
        else
            throw std::invalid_argument(
                "usage: copy_throughput [--large-mib N] [--small-count N] [--small-kib N] [--dest "
                "DIR]\n"
                "       [--tavrel-only] [--no-verify] [--shipped-only] [--checks-rounds N]\n"
                "       [--second-dest DIR --destinations-rounds N]");
    }
    return s;
}

// Two ways of the engine, `a` against `b`, for each card: they alternate so
// that a change in the machine's load falls on both. What the checks (hash
// in the stream, read-back, manifest) cost, or a second destination.
struct Contest {
    // `a` runs first in a round and is the numerator of the ratio.
    EngineVariant a;
    EngineVariant b;
    const char* a_name;
    const char* b_name;
};
// `tavrel_copy` and `checker` are factories: called with a card and a variant's settings, they
// return the callables that measure runs on a folder. Answers 0, or 1 as soon as a run fails.
template <typename CopyOf, typename CheckerOf>
int compare_variants(int rounds, const std::vector<const Card*>& cards, const Contest& contest,
                     const CopyOf& tavrel_copy, const fs::path& dest, const CheckerOf& checker) {
    for (const Card* card : cards) {
        // Holds the speeds of `contest.a`, and `without` those of `contest.b`, also when the
        // contest is about destinations and both sides run the checks.
        std::vector<double> with_checks;
        std::vector<double> without;
        std::vector<double> ratios;
        std::cout << fmt::format("{} ({} files, {:.0f} MiB):\n", card->volume, card->files.size(),
                                 static_cast<double>(bytes_of(*card)) / MiB);
        for (int round = 1; round <= rounds; ++round) {
            TavrelRun run;
            // The bytes are compared only for a side that has its checks on; the other side is
            // checked by size.
            const Result a = measure(tavrel_copy(*card, contest.a, run), *card, dest,
                                     checker(*card, contest.a.checks));
            const Result b = measure(tavrel_copy(*card, contest.b, run), *card, dest,
                                     checker(*card, contest.b.checks));
            // A round counts only as a pair. One failed side ends the whole comparison, without a
            // median for this card.
            if (!a.mib_per_s || !b.mib_per_s) {
                std::cerr << "round " << round << ": " << a.problem << " " << b.problem << "\n";
                return 1;
            }
            with_checks.push_back(*a.mib_per_s);
            without.push_back(*b.mib_per_s);
            // The ratio is taken within the round, where both sides met similar load, and the
            // median is taken over these ratios. It can differ from the ratio of the medians: 100,
            // 200, 330 against 100, 100, 300 give ratios 1.0, 2.0, 1.1 with median 1.1, while the
            // medians are 200 and 100.
            ratios.push_back(*a.mib_per_s / *b.mib_per_s);
            std::cout << fmt::format(
                             "  round {}: {} {:.1f} MiB/s ({:.1f} cpu-s/GiB), {} {:.1f} MiB/s "
                             "({:.1f} cpu-s/GiB), {:.2f}x\n",
                             round, contest.a_name, *a.mib_per_s, a.cpu_seconds_per_gib,
                             contest.b_name, *b.mib_per_s, b.cpu_seconds_per_gib, ratios.back())
                      << std::flush;
        }
        std::cout << fmt::format("  median: {} {:.1f} MiB/s, {} {:.1f} MiB/s, ratio {:.2f}x\n",
                                 contest.a_name, median(with_checks), contest.b_name,
                                 median(without), median(ratios));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    // Bad numbers end here as well as unknown flags, since std::stoi and std::stoull throw. Exit
    // code 2 stands for wrong arguments, 1 for a run that could not be made or failed.
    try {
        settings = parse_arguments(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    if (const auto reason = StationDouble::unavailable_reason(); !reason.empty()) {
        std::cerr << "copy_throughput: " << reason << "\n";
        return 1;
    }
    // Declared at this level so that the temporary folder lives until main returns, not just to
    // the end of the `if`.
    std::unique_ptr<TempDir> own_dest;
    if (settings.dest_root.empty()) {
        own_dest = std::make_unique<TempDir>("tavrel-bench");
        settings.dest_root = own_dest->path();
    }
    // The engine's known hosts and diagnostics log stay out of the real home.
    TempDir home("tavrel-bench-home");
    // Has to come before the station and the engine are used, as a path worked out earlier would
    // still point to the real home.
    set_env("HOME", home.path().string());
    set_env("TAVREL_APP_DIR", (home.path() / "app").string());

    StationDouble station;
    station.start();
    std::cout << fmt::format("Building the cards: 1 file of {} MiB, {} files of {} KiB ...\n",
                             settings.large_mib, settings.small_count, settings.small_kib)
              << std::flush;
    Card large{BIG_CARD, {}};
    add_file(station, large, "large.bin", settings.large_mib * 1024 * 1024, 42);
    Card small{SMALL_CARD, {}};
    for (int i = 0; i < settings.small_count; ++i) {
        // A folder takes 500 files: 0 to 499 go to number 100, 500 to 999 to 101, so file 1234 is
        // IMG_1234 in folder 102. The seed differs from file to file.
        add_file(station, small, fmt::format("DCIM/{:03}CANON/IMG_{:04}.JPG", 100 + i / 500, i),
                 settings.small_kib * 1024, 1000 + i);
    }
    StationLogin login(station);
    const std::string cipher = negotiated_cipher(station);
    // A folder below the chosen one, because measure deletes its destination before and after a
    // run; a folder given with --dest is itself left standing.
    const fs::path dest = settings.dest_root / "copy";

    // `bytes` is captured by value because the inner lambda outlives this call, whose parameter it
    // is. The card is a reference to an object of main and stays valid.
    const auto checker = [&](const Card& card, bool bytes) {
        return [&, bytes](const fs::path& d) { return check_copy(station, card, d, bytes); };
    };
    TavrelRun large_run;
    TavrelRun small_run;
    // The variant is copied for the same reason; `run` refers to the caller's object, so the scan
    // time gets back to main.
    const auto tavrel_copy = [&](const Card& card, EngineVariant variant, TavrelRun& run) {
        return [&, variant](const fs::path& d) {
            return copy_with_tavrel(station, card, d, variant, run);
        };
    };

    // Either option leads to the engine-only mode. Given both, the larger number of rounds applies
    // and the contest is the one about destinations: 3 and 5 make 5 rounds of two destinations
    // against one.
    const int rounds = std::max(settings.checks_rounds, settings.destinations_rounds);
    if (rounds > 0) {
        std::vector<const Card*> cards{&large};
        // An empty card yields no speed, which compare_variants would take for a failed round.
        if (settings.small_count > 0) cards.push_back(&small);
        const bool openssh_usable = sftp::usable_openssh_client().has_value();
        const EngineVariant shipped{openssh_usable, true, true, {}};
        Contest contest{shipped, {openssh_usable, true, false, {}}, "as shipped", "no checks"};
        if (settings.destinations_rounds > 0) {
            if (settings.second_dest.empty()) {
                std::cerr << "--destinations-rounds needs --second-dest\n";
                return 2;
            }
            // Differs from `shipped` in the second folder alone, so the ratio shows the cost of
            // that and of nothing else.
            EngineVariant two = shipped;
            two.second_dest = settings.second_dest;
            // The second destination first, as the ratio is two against one.
            contest = {two, shipped, "two destinations", "one destination"};
        }
        return compare_variants(rounds, cards, contest, tavrel_copy, dest, checker);
    }

    struct Row {
        std::string name;
        Result large;
        Result small;
    };
    std::vector<Row> rows;
    const bool openssh_usable = sftp::usable_openssh_client().has_value();
    const EngineVariant shipped{openssh_usable, true, true, {}};
    // This row has to stay first: the others are compared with rows[0], and the exit code depends
    // on it.
    rows.push_back({openssh_usable ? "Tavrel (engine over OpenSSH, as shipped)"
                                   : "Tavrel (engine, SSH library, as shipped)",
                    measure(tavrel_copy(large, shipped, large_run), large, dest,
                            checker(large, settings.verify)),
                    measure(tavrel_copy(small, shipped, small_run), small, dest,
                            checker(small, settings.verify))});
    if (settings.compare_variants) {
        // Takes the scan times of these extra runs, so that the report keeps those of the shipped
        // row.
        TavrelRun ignored;
        const EngineVariant unchecked{openssh_usable, true, false, {}};
        rows.push_back(
            {"Tavrel (same, no checksums or read-back)",
             measure(tavrel_copy(large, unchecked, ignored), large, dest, checker(large, false)),
             measure(tavrel_copy(small, unchecked, ignored), small, dest, checker(small, false))});
        // The checks stay on, so that with a usable OpenSSH client this row differs from the first
        // in its transport alone.
        const EngineVariant library{false, true, true, {}};
        rows.push_back(
            {"Tavrel (engine, SSH library)",
             measure(tavrel_copy(large, library, ignored), large, dest, checker(large, false)),
             measure(tavrel_copy(small, library, ignored), small, dest, checker(small, false))});
    }
    rows.push_back(
        {"Tavrel SFTP client over ssh",
         measure(
             [&](const fs::path& d) { return copy_with_openssh_client(station, login, large, d); },
             large, dest, checker(large, settings.verify)),
         measure(
             [&](const fs::path& d) { return copy_with_openssh_client(station, login, small, d); },
             small, dest, checker(small, settings.verify))});
    // The peak is a high-water mark of the process and does not fall again. It is read after
    // Tavrel's rows and before the OpenSSH ones, so later work cannot raise it. RUSAGE_SELF leaves
    // out the memory of ssh child processes.
    const rusage usage = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return u;
    }();

    if (settings.openssh && !cipher.empty()) {
        const std::string remote = login.target() + ":";
        const std::string large_file = large.files[0].remote;
        const std::string small_dir = fmt::format("/Volumes/{}/DCIM", SMALL_CARD);
        // sftp gets its command on standard input, for the small card `get -r
        // /Volumes/SMALLCARD/DCIM` and the local path. The strings are captured by value because
        // the returned lambda is run after this call has ended.
        auto sftp_get = [&](const std::string& what, const std::string& where, bool recursive) {
            return [&, what, where, recursive](const fs::path& d) {
                auto argv = openssh_command("sftp", login, "-P", cipher);
                argv.push_back(login.target());
                run_openssh(argv, login,
                            fmt::format("get {}{} {}\n", recursive ? "-r " : "", what,
                                        (d / where).string()));
                return 0.0;
            };
        };
        auto scp_get = [&](const std::string& what, const std::string& where) {
            return [&, what, where](const fs::path& d) {
                auto argv = openssh_command("scp", login, "-P", cipher);
                argv.insert(argv.end(), {"-r", remote + what, (d / where).string()});
                run_openssh(argv, login);
                return 0.0;
            };
        };
        const std::string large_local = large.files[0].local;
        // Names the DCIM folder itself, which does not exist yet when a tool starts. scp -r then
        // creates it under that name; into an existing folder it would copy one level deeper, and
        // the check would not find the files.
        const std::string small_local = std::string(SMALL_CARD) + "/DCIM";
        rows.push_back(
            {"OpenSSH sftp (get -r)",
             measure(sftp_get(large_file, large_local, false), large, dest, checker(large, false)),
             measure(sftp_get(small_dir, small_local, true), small, dest, checker(small, false))});
        rows.push_back(
            {"OpenSSH scp -r",
             measure(scp_get(large_file, large_local), large, dest, checker(large, false)),
             measure(scp_get(small_dir, small_local), small, dest, checker(small, false))});
        // One command streams one file, so this row has no small-file run; its empty result is
        // printed as "-".
        rows.push_back({"ssh host cat (raw channel)",
                        measure(
                            [&](const fs::path& d) {
                                auto argv = openssh_command("ssh", login, "-p", cipher);
                                argv.insert(argv.end(), {login.target(), "cat " + large_file});
                                run_openssh(argv, login, {}, d / large_local);
                                return 0.0;
                            },
                            large, dest, checker(large, false)),
                        {}});
    }

    // The one-pass scan of the small card, against a login that runs nothing.
    const auto [login_seconds, ignored_out] = timed_ssh(login, "true");
    // This time includes a login, which is why the bare login is timed beside it: 0.80 s with 0.30
    // s of login leaves about 0.50 s for the scan.
    const auto [batched_seconds, batched_out] =
        timed_ssh(login, scan::batched_scan_command(
                             quote_posix_shell(std::string("/Volumes/") + SMALL_CARD), "false"));
    // Counts the lines of the scan's output; the report gives this number as the files.
    const auto listed = std::count(batched_out.begin(), batched_out.end(), '\n');

    std::cout << fmt::format("\nCipher: {}\n", cipher.empty() ? "(not connected)" : cipher);
    std::cout << fmt::format(
        "One-pass scan of the small card over ssh: {:.2f} s for {} files ({:.2f} s of it an ssh "
        "login that runs `true`)\n",
        batched_seconds, listed, login_seconds);
    std::cout << fmt::format("Large file: {} MiB; small files: {} x {} KiB ({:.0f} MiB)\n",
                             settings.large_mib, settings.small_count, settings.small_kib,
                             static_cast<double>(bytes_of(small)) / MiB);
    std::cout << fmt::format(
        "Tavrel's remote scan of the card (left out of its figures): large card {:.2f} s, small "
        "card {:.2f} s\n\n",
        large_run.scan_seconds.value_or(-1.0), small_run.scan_seconds.value_or(-1.0));
    std::cout << fmt::format("{:<28} {:<46} {}\n", "", "large file", "small files");
    // References into `rows`, which must not grow from here on: a reallocation would leave them
    // dangling. They also let cell() recognise the first row by address.
    const Result& tavrel_large = rows[0].large;
    const Result& tavrel_small = rows[0].small;
    for (const auto& row : rows) {
        // Tells a run that failed, which has a problem to show, from one that did not take place.
        const bool has_small = row.small.mib_per_s || !row.small.problem.empty();
        std::cout << fmt::format("{:<28} {:<46} {}\n", row.name, cell(row.large, tavrel_large),
                                 has_small ? cell(row.small, tavrel_small) : "-");
        for (const Result* r : {&row.large, &row.small})
            if (!r->problem.empty()) std::cout << "    problem: " << r->problem << "\n";
    }
    // Linux gives ru_maxrss in KiB, so 204800 prints as 200.0 MiB.
    std::cout << fmt::format("\nTavrel peak RSS: {:.1f} MiB\n",
                             static_cast<double>(usage.ru_maxrss) / 1024.0);
    station.stop();
    // Success is judged by the shipped engine alone; a failed run in another row shows as a
    // problem in the table and leaves the exit code as it is.
    const bool ok = tavrel_large.mib_per_s && tavrel_small.mib_per_s;
    return ok ? 0 : 1;
}
