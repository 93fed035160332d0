/*
 * Builds the version text from two constants, leaving out the commit part when the commit is
 * empty.
 */
#include "core/program_version.hpp"

#include <fmt/format.h>

#include "tavrel/version.hpp"

namespace tavrel {

std::string program_version_line() {
    if (TAVREL_GIT_COMMIT.empty()) return fmt::format("Tavrel {}", TAVREL_VERSION);
    return fmt::format("Tavrel {} (commit {})", TAVREL_VERSION, TAVREL_GIT_COMMIT);
}

}  // namespace tavrel
