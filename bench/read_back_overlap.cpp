// Read-back cost, end to end: builds one camera card of many small files on
// the capture-station double and copies it with the real `tavrel-cli sync
// --once` (login, volume listing, scan, copy, checks, manifest, eject and the
// reports to the reporting double), with the read-back on and with
// TAVREL_READ_BACK=off, alternately, so that a change of the machine's load
// falls on both. Prints each run's seconds and the CPU time of the program
// and its ssh child, the medians and the ratio of the throughputs (read-back
// on against off). Needs root (the station double).
//
//   read_back_overlap [--count N] [--kib N] [--large-mib N] [--rounds N] [--dest DIR]

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/config/app_state.hpp"
#include "core/config/profile_file.hpp"
#include "support/reporting_double.hpp"
#include "support/run_program.hpp"
#include "support/station_double.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace tavrel;
using namespace tavrel::test;
using Clock = std::chrono::steady_clock;
using tavrel::bench::median;

namespace {

// Builds a card on the station double, then in each round runs the real program on it twice, with
// read-back on and then off, and prints both timings. The card is created once and shared by all
// runs, so after each run it is moved back from where the eject put it, and the copy is deleted
// before the next run starts. A timing is kept only once check_copy has accepted the copy; the
// first bad run ends the benchmark. Profile and settings live in the folders of one Cli object,
// which lets the setup commands before the rounds take effect in every timed run.
constexpr const char* CARD = "CARD";
// Used twice: set in this process before export_profile, and passed to each run of the program
// that reads the profile. The two must stay equal.
constexpr const char* PROFILE_KEY = "Bench-Key-For-Profile-025";

struct Settings {
    int count = 2000;
    std::uint64_t kib = 256;
    // Zero means the card gets no large file.
    std::uint64_t large_mib = 0;
    int rounds = 5;
    // Empty means a temporary folder. Otherwise only the subfolder read-back-overlap below it is
    // created and removed.
    fs::path dest_root;
};

constexpr const char* USAGE =
    "usage: read_back_overlap [--count N] [--kib N] [--large-mib N] [--rounds N] [--dest DIR]";

Settings parse_arguments(int argc, char** argv) {
    Settings s;
    // The handlers write into s by reference, so they may not outlive this call. A value that is
    // not a number makes the std::sto* call throw, which main turns into exit code 2.
    const std::map<std::string, std::function<void(const std::string&)>> options{
        {"--count", [&s](const std::string& v) { s.count = std::stoi(v); }},
        {"--kib", [&s](const std::string& v) { s.kib = std::stoull(v); }},
        {"--large-mib", [&s](const std::string& v) { s.large_mib = std::stoull(v); }},
        {"--rounds", [&s](const std::string& v) { s.rounds = std::stoi(v); }},
        {"--dest", [&s](const std::string& v) { s.dest_root = v; }},
    };
    // Options come in pairs of name and value, hence the step of two. With "--count 10 --kib",
    // argc is 4 and the last name sits at 3, so its missing value is caught before argv is read
    // there.
    for (int i = 1; i < argc; i += 2) {
        const auto option = options.find(argv[i]);
        if (option == options.end() || i + 1 >= argc) throw std::invalid_argument(USAGE);
        option->second(argv[i + 1]);
    }
    return s;
}

// The real program with its own home, app and temp folders.
class Cli {
public:
    explicit Cli(fs::path bin) : _bin(std::move(bin)) {}

    ProgramResult run(const std::vector<std::string>& args, EnvChanges extra = {}) const {
        EnvChanges env{{"HOME", _home.path().string()},
                       {APP_DIR_ENV, _app.path().string()},
                       {PROFILE_KEY_ENV, PROFILE_KEY},
                       {"TMPDIR", _tmp.path().string()},
                       {"XDG_DATA_HOME", std::nullopt}};
        env.merge(extra);
        return run_program((_bin / "tavrel-cli").string(), args, env, "",
                           std::chrono::seconds(1800));
    }

    // For the setup steps, where a failure leaves nothing to measure. Timed runs call run
    // directly, so that main can report the round and mode. args must not be empty.
    void must(const std::vector<std::string>& args) const {
        const auto result = run(args);
        if (result.exit_code != 0)
            throw std::runtime_error(
                fmt::format("tavrel-cli {} failed: {}{}", args.front(), result.out, result.err));
    }

    fs::path home() const { return _home.path(); }

private:
    fs::path _bin;
    TempDir _home{"tavrel-bench-home"};
    TempDir _app{"tavrel-bench-app"};
    TempDir _tmp{"tavrel-bench-tmp"};
};

// CPU time of the ended children (the program and its ssh), in seconds.
double children_cpu_seconds() {
    // The total covers all children that have ended and been waited for, and it only grows. One
    // run's share is therefore the difference of two readings.
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Every file of the card is in the copy with its size.
std::string check_copy(const fs::path& copy, int count, std::uint64_t bytes_each,
                       std::uint64_t large_bytes) {
    // With an error code, a missing or unreadable copy folder ends the loop and comes back as a
    // message rather than an exception.
    std::error_code ec;
    int files = 0;
    for (auto it = fs::recursive_directory_iterator(copy, ec); !ec && it != decltype(it)();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string name = it->path().filename().string();
        const bool large = name == "large.bin";
        if (!large && !name.starts_with("IMG_")) continue;  // the manifest
        if (it->file_size() != (large ? large_bytes : bytes_each))
            return "wrong size: " + it->path().string();
        // large.bin is left out of the number, because count covers only the IMG_ files.
        if (!large) ++files;
    }
    if (ec) return ec.message();
    if (files != count) return fmt::format("{} of {} files copied", files, count);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const auto settings = [&]() -> std::optional<Settings> {
        try {
            return parse_arguments(argc, argv);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return std::nullopt;
        }
    }();
    if (!settings) return 2;
    // Checked before any folder or file is made, so an early exit leaves nothing behind.
    if (const auto why = StationDouble::unavailable_reason(); !why.empty()) {
        std::cerr << "read_back_overlap needs the station double: " << why << "\n";
        return 1;
    }
    const TempDir scratch("tavrel-bench");
    const fs::path footage =
        (settings->dest_root.empty() ? scratch.path() : settings->dest_root) / "read-back-overlap";
    // Clears what an interrupted earlier run may have left under the same name.
    fs::remove_all(footage);
    fs::create_directories(footage);
    // tavrel-cli is looked for beside this executable, whatever the working directory is.
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();

    StationDouble station;
    station.start();
    ReportingDouble reporting;
    std::cout << fmt::format("Building the card: {} files of {} KiB{} ...\n", settings->count,
                             settings->kib,
                             settings->large_mib > 0
                                 ? fmt::format(" and one of {} MiB", settings->large_mib)
                                 : std::string())
              << std::flush;
    // Each folder holds 500 files: i = 1234 gives 100 + 2, so 102CANON/IMG_1234.JPG.
    for (int i = 0; i < settings->count; ++i) {
        station.create_random_file(
            fmt::format("/Volumes/{}/DCIM/{:03}CANON/IMG_{:04}.JPG", CARD, 100 + i / 500, i),
            settings->kib * 1024, 1000 + static_cast<std::uint64_t>(i), 1700000000);
    }
    const std::uint64_t large_bytes = settings->large_mib << 20;
    if (large_bytes > 0)
        station.create_random_file(fmt::format("/Volumes/{}/large.bin", CARD), large_bytes, 42,
                                   1700000000);
    // With the defaults this is 2000 * 256 KiB = 500 MiB, the amount both throughput figures
    // divide by their seconds.
    const double card_mib =
        static_cast<double>(settings->kib * 1024 * static_cast<std::uint64_t>(settings->count) +
                            large_bytes) /
        (1024.0 * 1024.0);

    try {
        const Cli cli(bin);
        set_env(PROFILE_KEY_ENV, PROFILE_KEY);
        const fs::path profile = cli.home() / "station.vesk";
        export_profile({{"license_id", "LIC-1"},
                        {"profile_name", "Bench"},
                        {"remote_ip", station.address()},
                        {"ssh_username", station.user()},
                        {"ssh_password", station.password()},
                        {"saas_api_url", reporting.base_url()}},
                       profile);
        // The order matters: a profile has to be imported before it can be selected, and both it
        // and the target folder must be set before the first sync.
        cli.must({"profile", "import", profile.string()});
        cli.must({"profile", "use", "bench"});
        cli.must({"folder", footage.string()});

        std::vector<double> on_seconds;
        std::vector<double> off_seconds;
        std::vector<double> ratios;
        for (int round = 1; round <= settings->rounds; ++round) {
            // Index 0 is read-back on, index 1 is off, in both arrays.
            double seconds[2] = {0, 0};
            double cpu[2] = {0, 0};
            for (const bool read_back : {true, false}) {
                // Without this the second run would find the files already synced and have little
                // left to copy.
                fs::remove_all(footage / CARD);
                // Write back what the last run left dirty, so that no run pays
                // for another's disk writes.
                ::sync();
                // Both readings start after the cleanup and the flush, so neither counts towards
                // the run.
                const double cpu0 = children_cpu_seconds();
                const auto t0 = Clock::now();
                const auto result =
                    cli.run({"sync", "--once"}, {{"TAVREL_READ_BACK", read_back ? "on" : "off"}});
                const double took = std::chrono::duration<double>(Clock::now() - t0).count();
                cpu[read_back ? 0 : 1] = children_cpu_seconds() - cpu0;
                // The eject at the end of a sync moves the card here. It goes back before the
                // result is judged and outside the timed span; otherwise the next run would find
                // no card. A run that failed early may not have ejected it, hence the check.
                const fs::path ejected = station.root() / "Ejected" / CARD;
                if (fs::exists(ejected)) fs::rename(ejected, station.root() / "Volumes" / CARD);
                const std::string problem =
                    result.exit_code != 0
                        ? fmt::format("exit {}: {}{}", result.exit_code, result.out, result.err)
                        : check_copy(footage / CARD, settings->count, settings->kib * 1024,
                                     large_bytes);
                if (!problem.empty()) {
                    std::cerr << fmt::format("round {} (read-back {}): {}\n", round,
                                             read_back ? "on" : "off", problem);
                    return 1;
                }
                seconds[read_back ? 0 : 1] = took;
            }
            on_seconds.push_back(seconds[0]);
            off_seconds.push_back(seconds[1]);
            // Throughput is size over time, so on against off is off seconds over on seconds: 12.5
            // s on and 10 s off give 0.80. Dividing within a round compares runs made close
            // together.
            ratios.push_back(seconds[1] / seconds[0]);
            std::cout << fmt::format(
                             "round {}: read-back on {:.2f} s ({:.1f} MiB/s, {:.1f} cpu-s), off "
                             "{:.2f} s ({:.1f} MiB/s, {:.1f} cpu-s), on/off {:.2f}x\n",
                             round, seconds[0], card_mib / seconds[0], cpu[0], seconds[1],
                             card_mib / seconds[1], cpu[1], ratios.back())
                      << std::flush;
        }
        std::cout << fmt::format(
            "median: read-back on {:.2f} s, off {:.2f} s; on/off {:.2f}x (rounds {:.2f} to "
            "{:.2f})\n",
            median(on_seconds), median(off_seconds), median(ratios),
            *std::min_element(ratios.begin(), ratios.end()),
            *std::max_element(ratios.begin(), ratios.end()));
    } catch (const std::exception& e) {
        std::cerr << "read_back_overlap: " << e.what() << "\n";
        fs::remove_all(footage);
        return 1;
    }
    // Needed for --dest, where the copy lies outside the scratch folder that cleans up after
    // itself.
    fs::remove_all(footage);
    station.stop();
    return 0;
}
