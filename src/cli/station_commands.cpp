// Commands that reach the capture station once: Activate & Scan and the
// manual eject of one volume. Engine log lines go to standard error so that
// standard output holds only the answer.

#include <future>
#include <iostream>
#include <mutex>

#include "cli/cli.hpp"
#include "core/config_manager.hpp"
#include "core/sync_engine.hpp"

namespace tavrel::cli {

namespace {

// Engine callbacks and the command itself both print through print_log_line; holding this keeps
// each text and its line end together.
std::mutex stderr_lock;

void print_log_line(const std::string& line) {
    std::lock_guard lock(stderr_lock);
    std::cerr << line << '\n';
}

}  // namespace

// Shared by scan, eject and sync, so the environment's choice holds for all three.
SyncEngineOptions engine_options() {
    SyncEngineOptions options;
    options.transfer_engine = transfer_engine_from_environment();
    options.read_back_copies = read_back_from_environment();
    return options;
}

int scan_command(Args args) {
    expect_positional(parse_options(args, {}), 0);
    // Declared before the engine because the callback holds a reference to it: locals are
    // destroyed in reverse order, so the engine goes first. It takes one result only; a second
    // set_value would throw.
    std::promise<ActivationResult> outcome;
    SyncCallbacks callbacks;
    callbacks.on_log = print_log_line;
    callbacks.on_activation_complete = [&outcome](const ActivationResult& result) {
        outcome.set_value(result);
    };
    SyncEngine engine(callbacks, engine_options());
    engine.set_active_config(build_runtime_config());
    engine.run_activation_async();
    // Blocks without a time limit until the completion callback delivers its result.
    const ActivationResult result = outcome.get_future().get();
    if (!result.success) {
        print_log_line(result.error);
        return EXIT_FAILED;
    }
    for (const std::string& volume : result.volumes) std::cout << volume << '\n';
    return EXIT_OK;
}

int eject_command(Args args) {
    const Options options = parse_options(args, {});
    expect_positional(options, 1);
    std::promise<EjectResult> outcome;
    SyncCallbacks callbacks;
    callbacks.on_log = print_log_line;
    callbacks.on_eject_complete = [&outcome](const EjectResult& result) {
        outcome.set_value(result);
    };
    SyncEngine engine(callbacks, engine_options());
    engine.set_active_config(build_runtime_config());
    // A refused start is answered here, before the wait below, which only the completion callback
    // can end.
    if (!engine.run_manual_eject_async(options.positional[0])) {
        print_log_line("No remote disk selected.");
        return EXIT_FAILED;
    }
    const EjectResult result = outcome.get_future().get();
    // The reason goes to standard error; success prints nothing on standard output, so the exit
    // status is the answer.
    if (!result.success) {
        print_log_line(result.error);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

}  // namespace tavrel::cli
