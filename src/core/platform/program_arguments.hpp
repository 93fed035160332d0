#pragma once

#include <string>
#include <vector>

namespace tavrel::platform {

// The program's arguments after its name, as UTF-8. On Windows they come
// from the wide command line: the C runtime's `argv` is in the ANSI code
// page, which cannot hold most card and folder names.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace tavrel::platform
