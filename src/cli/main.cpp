#include <string>
#include <vector>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
    return tavrel::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
