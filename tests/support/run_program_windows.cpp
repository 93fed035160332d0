// run_program on Windows, through the program's own child-process unit: the
// test's children get the same pipes, environment block and job as the
// program's own.

#include <windows.h>

#include <stdexcept>
#include <vector>

#include "core/platform/child_process.hpp"
#include "core/platform/platform.hpp"
#include "support/run_program.hpp"

namespace tavrel::test {

// Without input the whole run is left to run_captured; with input, a duplex child is fed and
// drained in the same loop until its output ends or the deadline passes. Both ways report a passed
// time limit as exit code -1.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const EnvChanges& env, std::string_view input,
                          std::chrono::seconds time_limit) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult result;
    if (input.empty()) {
        const auto captured = platform::run_captured(argv, environment_with(env), time_limit);
        result.out = captured.out;
        result.err = captured.err;
        result.exit_code = captured.timed_out ? -1 : captured.exit_status;
        return result;
    }
    platform::ChildProcess child(argv, environment_with(env), 0,
                                 platform::ChildProcess::Streams::Duplex);
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    std::vector<char> in(1 << 16);
    bool input_closed = false;
    // The deadline is tested once per pass, so each exchange is given just 100 ms.
    while (std::chrono::steady_clock::now() < deadline) {
        const auto moved = child.exchange(input, in, std::chrono::milliseconds(100));
        // One call both writes and reads, and either count may fall short of what was offered.
        // `input` is this function's own view, so shortening it leaves the caller's text alone.
        input.remove_prefix(moved.written);
        result.out.append(in.data(), moved.read);
        // The child's input is closed once, after the last byte is written, so that a child
        // reading to the end can finish.
        if (input.empty() && !input_closed) {
            child.close_input();
            input_closed = true;
        }
        if (moved.output_ended) break;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    // Once the deadline has passed `left` is negative; it is raised to zero, so the wait gets no
    // negative time.
    const auto status = child.wait_for(std::max(left, decltype(left){}));
    child.collect_error_output(std::chrono::seconds(5));
    result.err = child.error_output();
    result.exit_code = status ? *status : -1;
    return result;
}

std::filesystem::path built_program(const std::string& name) {
    const wchar_t* bin = ::_wgetenv(L"TAVREL_BIN_DIR");
    if (bin == nullptr || *bin == L'\0') {
        throw std::runtime_error("TAVREL_BIN_DIR is not set; run the tests through ctest");
    }
    // The caller gives the bare name: "tool" becomes "tool.exe" in that folder.
    return std::filesystem::path(bin) / platform::path_from_utf8(name + ".exe");
}

}  // namespace tavrel::test
