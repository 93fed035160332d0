// Times the parse of a large scan output and the planning of a volume whose
// files are all already synced.
//
//   scan_plan [lines=100000] [files=10000]

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/sync_engine/file_planner.hpp"
#include "core/sync_engine/scan_parser.hpp"

namespace {

namespace fs = std::filesystem;

// Times two steps separately: parsing scan text built in memory, and planning over real small
// files whose size and time match their records. Preparing the input stays outside both timed
// spans, and the counts printed beside the seconds show how many records were parsed and how many
// files were skipped.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::stoi(argv[1]) : 100000;
    const int files = argc > 2 ? std::stoi(argv[2]) : 10000;

    std::string output;
    for (int i = 0; i < lines; ++i) {
        // For i = 25000 the folder number is 25000 / 9999 = 2, giving 002CANON/IMG_25000.CR3.
        output += fmt::format("FILE|/Volumes/CARD/DCIM/{:03}CANON/IMG_{:05}.CR3|{}|{}\n", i / 9999,
                              i, 25000000 + i, 1700000000 + i);
    }
    auto start = std::chrono::steady_clock::now();
    const auto records = tavrel::parse_scan_output(output, "CARD");
    const double parse = seconds_since(start);
    fmt::print("parse {} scan lines: {:.3f} s ({} records)\n", lines, parse, records.size());

    // The process id keeps two runs at once out of each other's files.
    const fs::path dest = fs::temp_directory_path() / fmt::format("tavrel-bench-{}", ::getpid());
    std::vector<tavrel::RemoteFileRecord> synced;
    for (int i = 0; i < files; ++i) {
        const std::string rel = fmt::format("DCIM/{:03}/C{:05}.MOV", i / 500, i);
        const fs::path local = dest / rel;
        fs::create_directories(local.parent_path());
        // The temporary stream is closed at the end of this statement, so its write cannot change
        // the modification time set below.
        std::ofstream(local) << "x";
        const timespec times[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
        ::utimensat(AT_FDCWD, local.c_str(), times, 0);
        // Size 1 is the single "x" written above, and the time equals the one set on the file.
        synced.push_back({"/Volumes/CARD/" + rel, "File", 1, 1700000000 + i});
    }
    start = std::chrono::steady_clock::now();
    int skipped = 0;
    for (const auto& r : synced) {
        // The comparison adds 1 for each Skip, so a fully synced volume ends with skipped equal to
        // files.
        skipped += tavrel::plan_file_sync(r.path, "CARD", dest, r.size, r.mtime,
                                          tavrel::platform::current_platform())
                       .action == tavrel::TransferAction::Skip;
    }
    const double plan = seconds_since(start);
    fmt::print("plan {} synced files: {:.3f} s ({} SKIP)\n", files, plan, skipped);
    fs::remove_all(dest);
    return 0;
}
