// tavrel-reporting-double --port N [--host ADDRESS] [--log FILE]
//
// A stand-in reporting server for demos and manual checks: answers the
// session API with fresh session ids, appends every request it receives to
// FILE as one JSON line, and shows each project's sessions at
// /portal?token=<project id>. Runs until interrupted.

#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "reporting_double.hpp"

namespace {

constexpr const char* USAGE =
    "usage: tavrel-reporting-double --port N [--host ADDRESS] [--log FILE]\n";

struct Options {
    std::string host = "127.0.0.1";
    int port = -1;
    std::string log_file;
};

bool parse_port(std::string_view text, int& port) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        if (flag == "--port") {
            if (!parse_port(value, options.port)) return false;
        } else if (flag == "--host") {
            options.host = value;
        } else if (flag == "--log") {
            options.log_file = value;
        } else {
            return false;
        }
    }
    return options.port >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Block the stop signals in every thread (the server's threads inherit
    // this mask) so that only the wait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        tavrel::test::ReportingDouble server(options.host, options.port, options.log_file);
        fmt::print("Reporting double listening on {}\n", server.base_url());
        std::fflush(stdout);
        int received = 0;
        sigwait(&stop_signals, &received);
    } catch (const std::exception& error) {
        fmt::print(stderr, "tavrel-reporting-double: {}\n", error.what());
        return 1;
    }
    return 0;
}
