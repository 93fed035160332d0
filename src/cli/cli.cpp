#include "cli/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"

namespace tavrel::cli {

namespace {

constexpr const char* PROGRAM = "tavrel-cli";

void print_usage(std::ostream& stream) {
    stream << "usage:\n";
    for (const Command& command : COMMANDS) {
        std::string_view lines(command.usage);
        while (!lines.empty()) {
            size_t end = std::min(lines.find('\n'), lines.size());
            stream << "  " << PROGRAM << ' ' << lines.substr(0, end) << '\n';
            lines.remove_prefix(std::min(end + 1, lines.size()));
        }
    }
}

int usage_error(std::string_view message, const Command* command) {
    std::cerr << PROGRAM << ": " << message << '\n';
    if (command != nullptr) {
        std::string usage = command->usage;
        std::string indented;
        for (char c : usage)
            indented += c == '\n' ? std::string("\n       ") + PROGRAM + ' ' : std::string(1, c);
        std::cerr << "usage: " << PROGRAM << ' ' << indented << '\n';
    } else {
        print_usage(std::cerr);
    }
    return EXIT_USAGE;
}

int failure(std::string_view message) {
    std::cerr << message << '\n';
    return EXIT_FAILED;
}

const Command* find_command(std::string_view name) {
    for (const Command& command : COMMANDS) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// Without a Desktop the command still runs; the operator is told once.
void start_diagnostics_log() {
    try {
        setup_app_logging(ConsoleOutput::None);
    } catch (const std::exception& e) {
        std::cerr << PROGRAM << ": diagnostics log unavailable: " << e.what() << '\n';
    }
}

}  // namespace

std::optional<std::string> Options::value(std::string_view name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

Options parse_options(Args args, std::initializer_list<std::string_view> valued,
                      std::initializer_list<std::string_view> flags) {
    auto listed = [](std::initializer_list<std::string_view> names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    Options options;
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended || !arg.starts_with("--")) {
            options.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> inline_value;
        if (size_t eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (listed(flags, name) && !inline_value) {
            options.flags.insert(name);
        } else if (listed(valued, name)) {
            if (!inline_value && i + 1 >= args.size()) {
                throw UsageError(fmt::format("option --{} needs a value", name));
            }
            options.values[name] = inline_value ? *inline_value : args[++i];
        } else {
            throw UsageError(fmt::format("unknown option --{}", name));
        }
    }
    return options;
}

void expect_positional(const Options& options, size_t count) {
    if (options.positional.size() < count) throw UsageError("missing argument");
    if (options.positional.size() > count) {
        throw UsageError(fmt::format("unexpected argument '{}'", options.positional[count]));
    }
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("no command given", nullptr);
    const std::string& name = args.front();
    if (name == "help" || name == "--help" || name == "-h") {
        print_usage(std::cout);
        return EXIT_OK;
    }
    const Command* command = find_command(name);
    if (command == nullptr) return usage_error(fmt::format("unknown command '{}'", name), nullptr);

    try {
        // The log first, so that a warning about the settings lands in it.
        if (command->uses_diagnostics_log) start_diagnostics_log();
        check_startup_settings();
        return command->run(Args(args).subspan(1));
    } catch (const UsageError& e) {
        return usage_error(e.what(), command);
    } catch (const std::filesystem::filesystem_error& e) {
        return failure(e.what());
    } catch (const std::exception& e) {
        // ValueError and RuntimeError carry the operator's text.
        return failure(e.what());
    }
}

}  // namespace tavrel::cli
