// Copy throughput: builds a camera card on the capture-station double (one
// large random file, many small ones), copies it with Tavrel and, in the
// same run, with OpenSSH's sftp, scp -r and `ssh host cat`, all on the
// cipher Tavrel negotiated, and prints MiB/s, the ratios and Tavrel's peak
// memory. Needs root (the station double). Run without arguments for the
// full card, or e.g. `--large-mib 256 --small-count 200` for a quick look.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ssh/library.hpp"
#include "core/ssh/sftp.hpp"
#include "core/ssh/sftp_reader.hpp"
#include "support/station_double.hpp"
#include "support/station_login.hpp"
#include "support/station_ssh.hpp"

namespace fs = std::filesystem;
using namespace tavrel;
using namespace tavrel::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double MiB = 1024.0 * 1024.0;
constexpr const char* VOLUME = "/Volumes/BENCH";

struct Settings {
    std::uint64_t large_mib = 2048;
    int small_count = 2000;
    std::uint64_t small_kib = 256;
    bool openssh = true;
    bool verify = true;
    fs::path dest_root;
    ssh::ReaderOptions reader;
};

struct CardFile {
    std::string remote;    // station path
    std::string relative;  // below the volume
    std::uint64_t size;
};

struct Card {
    std::vector<CardFile> large;
    std::vector<CardFile> small;
};

std::uint64_t bytes_of(const std::vector<CardFile>& files) {
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    return total;
}

Card build_card(StationDouble& station, const Settings& settings) {
    Card card;
    const std::uint64_t large = settings.large_mib * 1024 * 1024;
    station.create_random_file(std::string(VOLUME) + "/large.bin", large, 42, 1700000000);
    card.large.push_back({std::string(VOLUME) + "/large.bin", "large.bin", large});
    for (int i = 0; i < settings.small_count; ++i) {
        const std::string relative =
            fmt::format("small/DCIM/{:03}CANON/IMG_{:04}.JPG", 100 + i / 500, i);
        const std::uint64_t size = settings.small_kib * 1024;
        station.create_random_file(std::string(VOLUME) + "/" + relative, size, 1000 + i,
                                   1700000000);
        card.small.push_back({std::string(VOLUME) + "/" + relative, relative, size});
    }
    return card;
}

// Writes chunks on a thread of its own, so that the network reads go on
// while the disk writes (as the engine's reader/writer pipeline does).
class ChunkWriter {
public:
    ChunkWriter() : _thread([this] { _run(); }) {}
    ~ChunkWriter() {
        {
            std::lock_guard guard(_lock);
            _closing = true;
        }
        _changed.notify_all();
        _thread.join();
    }
    void open(const fs::path& path) {
        fs::create_directories(path.parent_path());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + path.string());
        _push({fd, {}, false});
    }
    void write(std::vector<char>& chunk) {
        std::vector<char> spare;
        {
            std::unique_lock guard(_lock);
            if (!_free.empty()) {
                spare = std::move(_free.back());
                _free.pop_back();
            }
        }
        std::swap(chunk, spare);  // hand over the filled chunk, keep a recycled one
        _push({-1, std::move(spare), false});
    }
    void close() { _push({-1, {}, true}); }
    void wait_idle() {
        std::unique_lock guard(_lock);
        _changed.wait(guard, [this] { return _queue.empty() && !_busy; });
        if (!_error.empty()) throw std::runtime_error(_error);
    }

private:
    struct Item {
        int fd;
        std::vector<char> data;
        bool close;
    };
    void _push(Item item) {
        std::unique_lock guard(_lock);
        _changed.wait(guard, [this] { return _queue.size() < 4; });
        _queue.push_back(std::move(item));
        _changed.notify_all();
    }
    void _run() {
        int fd = -1;
        while (true) {
            Item item;
            {
                std::unique_lock guard(_lock);
                _changed.wait(guard, [this] { return !_queue.empty() || _closing; });
                if (_queue.empty()) return;
                item = std::move(_queue.front());
                _queue.pop_front();
                _busy = true;
                _changed.notify_all();
            }
            if (item.fd >= 0) fd = item.fd;
            for (std::size_t done = 0; done < item.data.size();) {
                const ssize_t n = ::write(fd, item.data.data() + done, item.data.size() - done);
                if (n <= 0) {
                    std::lock_guard guard(_lock);
                    _error = "write failed";
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            if (item.close) ::close(fd);
            std::lock_guard guard(_lock);
            if (!item.data.empty()) _free.push_back(std::move(item.data));
            _busy = false;
            _changed.notify_all();
        }
    }

    std::mutex _lock;
    std::condition_variable _changed;
    std::deque<Item> _queue;
    std::vector<std::vector<char>> _free;
    bool _busy = false;
    bool _closing = false;
    std::string _error;
    std::thread _thread;
};

// Tavrel's copy: one connection, one SFTP session, every file through the
// pipelined reader. The engine's volume transfer takes this place once it
// exists; the contenders below stay as they are.
void copy_with_tavrel(const StationDouble& station, const std::vector<CardFile>& files,
                      const fs::path& dest, const ssh::ReaderOptions& reader_options,
                      std::string* cipher) {
    ssh::init_thread_logging();
    TempKnownHosts known_hosts;
    ssh::Session session(known_hosts.store);
    auto options = connect_options(station);
    options.rekey_data_limit = 1ull << 40;
    session.connect(options);
    if (cipher) *cipher = session.cipher();
    ssh::Sftp sftp(session);
    ChunkWriter writer;
    std::vector<char> chunk;
    for (const auto& f : files) {
        auto file = sftp.open(f.remote);
        ssh::SftpReader reader(file, f.size, reader_options);
        writer.open(dest / f.relative);
        while (reader.next_chunk(chunk)) writer.write(chunk);
        writer.close();
    }
    writer.wait_idle();
}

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
    return fa.eof() && fb.eof();
}

// Whether every file arrived with its size (and, for Tavrel, its bytes).
std::string check_copy(const StationDouble& station, const std::vector<CardFile>& files,
                       const fs::path& dest, bool compare_bytes) {
    for (const auto& f : files) {
        const fs::path local = dest / f.relative;
        std::error_code ec;
        if (fs::file_size(local, ec) != f.size || ec) return "wrong size: " + local.string();
        if (compare_bytes && !same_bytes(local, station.host_path(f.remote)))
            return "wrong bytes: " + local.string();
    }
    return {};
}

struct Result {
    std::optional<double> mib_per_s;
    std::string problem;
};

Result measure(const std::function<void(const fs::path&)>& copy, const std::vector<CardFile>& files,
               const fs::path& dest, const std::function<std::string(const fs::path&)>& check) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    Result result;
    try {
        const auto t0 = Clock::now();
        copy(dest);
        const std::chrono::duration<double> took = Clock::now() - t0;
        result.problem = check(dest);
        if (result.problem.empty())
            result.mib_per_s = static_cast<double>(bytes_of(files)) / MiB / took.count();
    } catch (const std::exception& e) {
        result.problem = e.what();
    }
    fs::remove_all(dest);
    return result;
}

void run_openssh(const std::vector<std::string>& argv, const StationLogin& login,
                 std::string_view stdin_text = {}, const fs::path& stdout_file = {}) {
    const auto r =
        run_process(argv, login.environment(), stdin_text, std::chrono::minutes(30), stdout_file);
    if (r.exit_code != 0)
        throw std::runtime_error(fmt::format("{} exited with {}: {}", argv[0], r.exit_code, r.err));
}

std::vector<std::string> openssh_command(const char* program, const StationLogin& login,
                                         const char* port_flag, const std::string& cipher) {
    std::vector<std::string> argv{program};
    const auto options = login.options(port_flag, cipher);
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

std::string cell(const Result& r, const Result& tavrel) {
    if (!r.mib_per_s) return "failed";
    if (&r == &tavrel || !tavrel.mib_per_s) return fmt::format("{:8.1f} MiB/s", *r.mib_per_s);
    return fmt::format("{:8.1f} MiB/s  (Tavrel {:.2f}x)", *r.mib_per_s,
                       *tavrel.mib_per_s / *r.mib_per_s);
}

Settings parse_arguments(int argc, char** argv) {
    Settings s;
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
        else if (a == "--request-kib")
            s.reader.request_size = static_cast<std::uint32_t>(std::stoul(value(i)) * 1024);
        else if (a == "--small-request-kib")
            s.reader.small_file_request_size =
                static_cast<std::uint32_t>(std::stoul(value(i)) * 1024);
        else if (a == "--small-limit-kib")
            s.reader.small_file_limit = std::stoull(value(i)) * 1024;
        else if (a == "--in-flight")
            s.reader.max_in_flight = static_cast<unsigned>(std::stoul(value(i)));
        else
            throw std::invalid_argument(
                "usage: copy_throughput [--large-mib N] [--small-count N] [--small-kib N] [--dest "
                "DIR]\n"
                "       [--tavrel-only] [--no-verify] [--request-kib N] [--small-request-kib N]\n"
                "       [--small-limit-kib N] [--in-flight N]");
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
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
    std::unique_ptr<TempDir> own_dest;
    if (settings.dest_root.empty()) {
        own_dest = std::make_unique<TempDir>("tavrel-bench");
        settings.dest_root = own_dest->path();
    }

    StationDouble station;
    station.start();
    std::cout << fmt::format("Building the card: 1 file of {} MiB, {} files of {} KiB ...\n",
                             settings.large_mib, settings.small_count, settings.small_kib)
              << std::flush;
    const Card card = build_card(station, settings);
    StationLogin login(station);

    std::string cipher;
    const auto tavrel_copy = [&](const std::vector<CardFile>& files) {
        return [&](const fs::path& dest) {
            copy_with_tavrel(station, files, dest, settings.reader, &cipher);
        };
    };
    const auto checker = [&](const std::vector<CardFile>& files, bool bytes) {
        return [&, bytes](const fs::path& dest) { return check_copy(station, files, dest, bytes); };
    };
    const fs::path dest = settings.dest_root / "copy";

    struct Row {
        std::string name;
        Result large;
        Result small;
    };
    std::vector<Row> rows;
    rows.push_back(
        {"Tavrel (SFTP, pipelined)",
         measure(tavrel_copy(card.large), card.large, dest, checker(card.large, settings.verify)),
         measure(tavrel_copy(card.small), card.small, dest, checker(card.small, settings.verify))});
    const rusage usage = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return u;
    }();

    if (settings.openssh && !cipher.empty()) {
        const std::string remote = login.target() + ":";
        auto sftp_get = [&](const std::string& what, const std::string& where, bool recursive) {
            return [&, what, where, recursive](const fs::path& d) {
                auto argv = openssh_command("sftp", login, "-P", cipher);
                argv.push_back(login.target());
                run_openssh(argv, login,
                            fmt::format("get {}{} {}\n", recursive ? "-r " : "", what,
                                        (d / where).string()));
            };
        };
        auto scp_get = [&](const std::string& what, const std::string& where) {
            return [&, what, where](const fs::path& d) {
                auto argv = openssh_command("scp", login, "-P", cipher);
                argv.insert(argv.end(), {"-r", remote + what, (d / where).string()});
                run_openssh(argv, login);
            };
        };
        const std::string large = card.large[0].remote;
        const std::string small_dir = std::string(VOLUME) + "/small";
        rows.push_back({"OpenSSH sftp (get -r)",
                        measure(sftp_get(large, "large.bin", false), card.large, dest,
                                checker(card.large, false)),
                        measure(sftp_get(small_dir, "small", true), card.small, dest,
                                checker(card.small, false))});
        rows.push_back(
            {"OpenSSH scp -r",
             measure(scp_get(large, "large.bin"), card.large, dest, checker(card.large, false)),
             measure(scp_get(small_dir, "small"), card.small, dest, checker(card.small, false))});
        rows.push_back({"ssh host cat (raw channel)",
                        measure(
                            [&](const fs::path& d) {
                                auto argv = openssh_command("ssh", login, "-p", cipher);
                                argv.insert(argv.end(), {login.target(), "cat " + large});
                                run_openssh(argv, login, {}, d / "large.bin");
                            },
                            card.large, dest, checker(card.large, false)),
                        {}});
    }

    std::cout << fmt::format("\nCipher: {}\n", cipher.empty() ? "(not connected)" : cipher);
    std::cout << fmt::format("Large file: {} MiB; small files: {} x {} KiB ({:.0f} MiB)\n\n",
                             settings.large_mib, settings.small_count, settings.small_kib,
                             static_cast<double>(bytes_of(card.small)) / MiB);
    std::cout << fmt::format("{:<28} {:<34} {}\n", "", "large file", "small files");
    const Result& tavrel_large = rows[0].large;
    const Result& tavrel_small = rows[0].small;
    for (const auto& row : rows) {
        const bool has_small = row.small.mib_per_s || !row.small.problem.empty();
        std::cout << fmt::format("{:<28} {:<34} {}\n", row.name, cell(row.large, tavrel_large),
                                 has_small ? cell(row.small, tavrel_small) : "-");
        for (const Result* r : {&row.large, &row.small})
            if (!r->problem.empty()) std::cout << "    problem: " << r->problem << "\n";
    }
    std::cout << fmt::format("\nTavrel peak RSS: {:.1f} MiB\n",
                             static_cast<double>(usage.ru_maxrss) / 1024.0);
    station.stop();
    const bool ok = tavrel_large.mib_per_s && tavrel_small.mib_per_s;
    return ok ? 0 : 1;
}
