// tavrel-lock-holder DIR: takes the instance lock of DIR, says on standard
// output whether it got it ("y" or "n"), then holds it until it is killed
// (or a minute has passed, so that a crashed test leaves nothing running).
// The lock tests need a holder that is another live process, and then a
// dead one that never let go.

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/instance_lock.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/program_arguments.hpp"

int main(int argc, char** argv) {
    const auto args = tavrel::platform::program_arguments(argc, argv);
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tavrel-lock-holder DIR\n");
        return 2;
    }
    tavrel::InstanceLock lock(tavrel::platform::path_from_utf8(args[0]));
    std::fprintf(stdout, "%s\n", lock.try_lock() ? "y" : "n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
}
