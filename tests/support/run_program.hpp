#pragma once

// Runs a program the way an operator's shell would: given arguments, an
// environment changed from this process's, text on standard input; gives
// back its exit status and both output streams.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::test {

struct ProgramResult {
    int exit_code = -1;  // -1 when killed by a signal or the time limit
    std::string out;
    std::string err;
};

// Variables to set (a value) or remove (nullopt); the rest is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment with `changes` made, as a whole (for a child
// started as a platform::ChildProcess).
std::map<std::string, std::string> environment_with(const EnvChanges& changes);

// `program` is a path, or a name looked up on PATH.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const EnvChanges& env = {}, std::string_view input = "",
                          std::chrono::seconds time_limit = std::chrono::seconds(120));

// A program built into the build's bin folder (TAVREL_BIN_DIR, set by ctest).
std::filesystem::path built_program(const std::string& name);

}  // namespace tavrel::test
