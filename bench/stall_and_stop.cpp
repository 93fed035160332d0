// Stall and stop figures of the SSH layer against the capture-station double:
// how long a station frozen mid-file takes to fail the read (the no-progress
// limit, 60 s unless `--limit SECONDS` is given), and how long a stop request
// takes to free a wait in each phase (connect, command, SFTP read). Needs
// root (the station double). Prints figures, asserts nothing.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/ssh/channel.hpp"
#include "core/ssh/sftp.hpp"
#include "core/ssh/sftp_reader.hpp"
#include "core/ssh/ssh_errors.hpp"
#include "support/silent_listener.hpp"
#include "support/station_double.hpp"
#include "support/station_ssh.hpp"

using namespace tavrel;
using namespace tavrel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t FILE_BYTES = 256ull * 1024 * 1024;
constexpr const char* CLIP = "/Volumes/BENCH/A001C001.MOV";

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads the clip until the station is frozen after the first chunk; returns
// the seconds from the freeze to the failure and its text.
std::pair<double, std::string> frozen_read(StationDouble& station, std::chrono::milliseconds limit,
                                           std::stop_source* stop_after_freeze) {
    StationSession s(station, limit);
    ssh::Sftp sftp(s.session);
    auto file = sftp.open(CLIP);
    ssh::SftpReader reader(file, FILE_BYTES, {},
                           stop_after_freeze ? stop_after_freeze->get_token() : std::stop_token{});
    std::vector<char> chunk;
    reader.next_chunk(chunk);
    station.freeze_sessions();
    const auto t0 = Clock::now();
    std::string text = "read to the end";
    std::jthread stopper([&] {
        if (!stop_after_freeze) return;
        std::this_thread::sleep_for(500ms);
        stop_after_freeze->request_stop();
    });
    try {
        while (reader.next_chunk(chunk)) {
        }
    } catch (const std::exception& e) {
        text = e.what();
    }
    double took = seconds_since(t0);
    if (stop_after_freeze) took -= 0.5;
    station.thaw_sessions();
    station.kill_sessions();
    return {took, text};
}

double stop_during(std::stop_source& source, const std::function<void(ssh::Session&)>& before,
                   const std::function<void(ssh::Session&)>& wait, StationDouble& station) {
    TempKnownHosts known_hosts;
    ssh::Session session(known_hosts.store, source.get_token());
    before(session);
    auto waiting = std::async(std::launch::async, [&] {
        try {
            wait(session);
        } catch (const std::exception&) {
        }
    });
    std::this_thread::sleep_for(1s);
    const auto t0 = Clock::now();
    source.request_stop();
    waiting.wait();
    const double took = seconds_since(t0);
    station.thaw_sessions();
    station.kill_sessions();
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    std::chrono::milliseconds limit = ssh::NO_PROGRESS_LIMIT;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc)
            limit = std::chrono::milliseconds(std::atoll(argv[++i]) * 1000);
    }
    if (const auto why = StationDouble::unavailable_reason(); !why.empty()) {
        std::cerr << "skipped: " << why << "\n";
        return 77;
    }
    StationDouble station;
    station.start();
    station.create_random_file(CLIP, FILE_BYTES, 3);

    std::cout << fmt::format("no-progress limit {} ms\n", limit.count());
    const auto [tripped, text] = frozen_read(station, limit, nullptr);
    std::cout << fmt::format("frozen mid-file: failed after {:.2f} s: {}\n", tripped, text);

    std::stop_source stop_read;
    const auto [stopped, stop_text] = frozen_read(station, limit, &stop_read);
    std::cout << fmt::format("stop during a frozen SFTP read: {:.3f} s ({})\n", stopped, stop_text);

    SilentListener silent;
    // On the heap: GCC 12 warns about a stop_source on the stack here (a
    // false "may be used uninitialized" in its own constructor).
    auto stop_connect = std::make_unique<std::stop_source>();
    const double connect_stop = stop_during(
        *stop_connect, [](ssh::Session&) {},
        [&](ssh::Session& session) {
            auto options = connect_options(station);
            options.port = silent.port();
            session.connect(options);
        },
        station);
    std::cout << fmt::format("stop during connect (no greeting): {:.3f} s\n", connect_stop);

    auto stop_command = std::make_unique<std::stop_source>();
    const double command_stop = stop_during(
        *stop_command, [&](ssh::Session& session) { session.connect(connect_options(station)); },
        [&](ssh::Session& session) {
            station.freeze_sessions();
            ssh::run_command(session, "ls -1 /Volumes");
        },
        station);
    std::cout << fmt::format("stop during a command on a frozen station: {:.3f} s\n", command_stop);
    return 0;
}
