/*
 * Passes the converted program arguments to the dispatcher and returns its status.
 */
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "core/platform/program_arguments.hpp"

int main(int argc, char** argv) {
    return tavrel::cli::run(tavrel::platform::program_arguments(argc, argv));
}
