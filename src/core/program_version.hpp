#pragma once

// The line both programs answer --version with.

#include <string>

namespace tavrel {

// "Tavrel <version>", then " (commit <commit>)" when the program was built
// from a git tree.
std::string program_version_line();

}  // namespace tavrel
