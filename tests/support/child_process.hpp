#pragma once

// Runs a program to its end for tests and benchmarks: separate standard
// output and error, extra environment, optional standard input, time limit.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal or by the time limit
    bool timed_out = false;
    std::string out;
    std::string err;
};

// argv[0] is looked up on PATH. extra_env entries are "NAME=value" and
// replace inherited ones of the same name. With `stdout_file` set, standard
// output goes to that file (created or truncated) instead of `out`.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env = {},
                          std::string_view stdin_text = {},
                          std::chrono::milliseconds limit = std::chrono::minutes(10),
                          const std::filesystem::path& stdout_file = {});

}  // namespace tavrel::test
