// What proving a copy costs on the local side: the same bytes written as
// the copy writes them (staged files, flushed in batches, then named), once
// plain, once hashed as they are written, once hashed and read back from
// disk after the flush. The three runs alternate, so that a busy neighbour
// on the machine slows all of them alike; the ratios come from one run.
// Also prints the raw XXH3-128 speed over memory.
//
//   checksum_cost [--large-mib N] [--small-count N] [--small-kib N] [--rounds N] [--dest DIR]

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checksum/xxh128.hpp"
#include "core/platform/read_back.hpp"
#include "core/platform/staged_file.hpp"

namespace fs = std::filesystem;
using namespace tavrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double MiB = 1024.0 * 1024.0;
// The piece a transfer hands to the writer at once.
constexpr std::size_t PIECE = 64 * 1024;
constexpr std::size_t BATCH_FILES = 64;
constexpr std::uint64_t BATCH_BYTES = 256ull << 20;

struct Settings {
    std::uint64_t large_mib = 1024;
    int small_count = 2000;
    std::uint64_t small_kib = 256;
    int rounds = 3;
    fs::path dest = fs::temp_directory_path();
};

enum class Mode { Plain, Hashed, HashedAndReadBack };

const char* name_of(Mode mode) {
    switch (mode) {
        case Mode::Plain:
            return "no checksums";
        case Mode::Hashed:
            return "hashed while written";
        case Mode::HashedAndReadBack:
            return "hashed and read back";
    }
    return "";
}

// Writes `count` files of `size` bytes from `source` the way the copy does
// and returns the seconds it took, up to the last file under its name.
double write_files(const fs::path& folder, const std::string& source, int count, std::uint64_t size,
                   Mode mode) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::string> hashes(static_cast<std::size_t>(count));
    platform::StagedBatch::FileCheck check;
    if (mode == Mode::HashedAndReadBack) {
        check = [&](const platform::StagedFile& file) {
            const int index = std::stoi(file.final_path().filename().string());
            const auto sum =
                checksum::xxh128_of_file(file.temp_path(), platform::uncached_file_reader());
            if (!sum || sum->xxh128 != hashes[static_cast<std::size_t>(index)])
                throw std::runtime_error("read-back differs");
        };
    }
    const auto start = Clock::now();
    platform::StagedBatch batch(true, check);
    for (int i = 0; i < count; ++i) {
        auto file = std::make_unique<platform::StagedFile>(folder / std::to_string(i), true);
        std::optional<checksum::Xxh128Hasher> hasher;
        if (mode != Mode::Plain) hasher.emplace();
        for (std::uint64_t at = 0; at < size; at += PIECE) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, size - at));
            const char* piece = source.data() + (at % source.size());
            file->write(piece, n);
            if (hasher) hasher->update(std::span<const char>(piece, n));
        }
        if (hasher) hashes[static_cast<std::size_t>(i)] = hasher->hex();
        batch.add(std::move(file));
        if (batch.size() >= BATCH_FILES || batch.bytes() >= BATCH_BYTES)
            batch.commit_in_background();
    }
    batch.commit();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_card(const Settings& settings, const std::string& source, const char* label, int count,
              std::uint64_t size) {
    const fs::path folder = settings.dest / "tavrel-checksum-cost";
    const double bytes = static_cast<double>(count) * static_cast<double>(size);
    std::vector<double> best(3, 1e300);
    std::vector<double> total(3, 0.0);
    for (int round = 0; round < settings.rounds; ++round) {
        for (const Mode mode : {Mode::Plain, Mode::Hashed, Mode::HashedAndReadBack}) {
            const double seconds = write_files(folder, source, count, size, mode);
            const auto m = static_cast<std::size_t>(mode);
            best[m] = std::min(best[m], seconds);
            total[m] += seconds;
        }
    }
    fs::remove_all(folder);
    fmt::print("{} ({} x {:.1f} MiB, {} rounds):\n", label, count, static_cast<double>(size) / MiB,
               settings.rounds);
    for (const Mode mode : {Mode::Plain, Mode::Hashed, Mode::HashedAndReadBack}) {
        const auto m = static_cast<std::size_t>(mode);
        fmt::print("  {:<22} best {:7.1f} MiB/s, mean {:7.1f} MiB/s, {:.3f}x of plain (best)\n",
                   name_of(mode), bytes / MiB / best[m], bytes / MiB / (total[m] / settings.rounds),
                   best[0] / best[m]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--large-mib")
            settings.large_mib = std::stoull(value);
        else if (flag == "--small-count")
            settings.small_count = std::stoi(value);
        else if (flag == "--small-kib")
            settings.small_kib = std::stoull(value);
        else if (flag == "--rounds")
            settings.rounds = std::stoi(value);
        else if (flag == "--dest")
            settings.dest = value;
        else {
            fmt::print(stderr, "unknown option {}\n", flag);
            return 2;
        }
    }
    // Random bytes, so that nothing below can take a short cut.
    std::string source(64ull << 20, '\0');
    std::mt19937_64 generator(42);
    for (std::size_t i = 0; i + 8 <= source.size(); i += 8) {
        const std::uint64_t value = generator();
        std::memcpy(source.data() + i, &value, 8);
    }

    checksum::Xxh128Hasher hasher;
    const auto start = Clock::now();
    for (int i = 0; i < 16; ++i) hasher.update(std::string_view(source));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("XXH3-128 over memory: {:.0f} MiB/s\n",
               16.0 * static_cast<double>(source.size()) / MiB / seconds);

    run_card(settings, source, "large file", 1, settings.large_mib << 20);
    run_card(settings, source, "small files", settings.small_count, settings.small_kib << 10);
    return 0;
}
