/*
 * Runs one command line from its words to an exit status. run answers help and version itself,
 * looks other names up in COMMANDS, and calls the command found with the remaining arguments.
 * Commands can split those with parse_options and check them with expect_positional, both of which
 * throw UsageError. Exceptions derived from std::exception become a message on standard error and
 * an exit status in run, so commands need not print their own failures.
 */
#include "cli/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/program_version.hpp"

namespace tavrel::cli {

namespace {

constexpr const char* PROGRAM = "tavrel-cli";
constexpr const char* PROGRAM_SUMMARY =
    "tavrel-cli: Tavrel without a window. Copies the camera volumes of the capture\n"
    "station of the active project profile into the local sync folder.\n\n";
constexpr const char* HELP_FOOTER =
    "\nOperator errors are reported on standard error with exit status 1; wrong\n"
    "arguments give the usage and exit status 2.\n";

// The next line of `lines`, taken off its front.
std::string_view take_line(std::string_view& lines) {
    // Without a line break, find gives npos and min cuts it to the length, so the rest is the
    // line. From "a\nb" the first call takes "a" and leaves "b", the second takes "b" and leaves
    // nothing; an empty input gives an empty line.
    const size_t end = std::min(lines.find('\n'), lines.size());
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    return line;
}

// Every usage line; for --help each followed by what it does.
void print_usage(std::ostream& stream, bool with_summaries = false) {
    stream << "usage:\n";
    for (const Command& command : COMMANDS) {
        std::string_view lines(command.usage);
        // Line n of the summary belongs to line n of the usage. A blank or missing summary line
        // prints nothing, so a summary may be shorter than its usage.
        std::string_view summaries(with_summaries && command.summary ? command.summary : "");
        while (!lines.empty()) {
            stream << "  " << PROGRAM << ' ' << take_line(lines) << '\n';
            if (std::string_view summary = take_line(summaries); !summary.empty()) {
                stream << "      " << summary << '\n';
            }
        }
    }
    stream << "  " << PROGRAM << " --version\n";
    if (with_summaries) stream << "      the program's version\n";
    stream << "  " << PROGRAM << " --help\n";
    if (with_summaries) stream << "      this help\n";
}

// Shows only the usage of `command` when the mistake lies in its arguments; null means no command
// was recognised, and the whole list is printed.
int usage_error(std::string_view message, const Command* command) {
    std::cerr << PROGRAM << ": " << message << '\n';
    if (command != nullptr) {
        std::string usage = command->usage;
        std::string indented;
        // Further usage lines start with seven spaces, the width of "usage: ", so that the program
        // names stand below each other.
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

std::string how_to_choose_a_profile() {
    if (list_installed_profiles().empty()) {
        return "No profile is installed yet; import one with: tavrel-cli profile import FILE";
    }
    return "Choose one with: tavrel-cli profile use ID (tavrel-cli profile list shows them),\n"
           "or import one with: tavrel-cli profile import FILE";
}

std::optional<std::string> Options::value(std::string_view name) const {
    // nullopt means the option was not given; "--name=" gives an empty string instead.
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// Sorts arguments into positional ones, values and flags, in any order. With "x" and "y" as valued
// names, "a --x=1 --y 2 -- --z" gives the positionals "a" and "--z", x = "1" and y = "2". An
// argument with a single dash counts as positional, and a repeated valued option keeps its last
// value.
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
        // Split at the first "=", so "--x=a=b" has the value "a=b".
        if (size_t eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.resize(eq);
        }
        // A flag written with "=value" does not match here and ends as an unknown option, unless
        // the name is also listed as valued.
        if (listed(flags, name) && !inline_value) {
            options.flags.insert(name);
        } else if (listed(valued, name)) {
            if (!inline_value && i + 1 >= args.size()) {
                throw UsageError(fmt::format("option --{} needs a value", name));
            }
            // The increment consumes the next argument as the value, even one that starts with
            // "--", so the loop does not see it again.
            options.values[name] = inline_value ? *inline_value : args[++i];
        } else {
            throw UsageError(fmt::format("unknown option --{}", name));
        }
    }
    return options;
}

void expect_positional(const Options& options, size_t count) {
    if (options.positional.size() < count) throw UsageError("missing argument");
    // `count` is also the index of the first surplus argument, the one named in the message.
    if (options.positional.size() > count) {
        throw UsageError(fmt::format("unexpected argument '{}'", options.positional[count]));
    }
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("no command given", nullptr);
    const std::string& name = args.front();
    // Help and version are answered before the settings check and the log, so they work even when
    // either would fail.
    if (name == "help" || name == "--help" || name == "-h") {
        std::cout << PROGRAM_SUMMARY;
        print_usage(std::cout, true);
        std::cout << HELP_FOOTER;
        return EXIT_OK;
    }
    if (name == "--version") {
        std::cout << program_version_line() << '\n';
        return EXIT_OK;
    }
    const Command* command = find_command(name);
    if (command == nullptr) return usage_error(fmt::format("unknown command '{}'", name), nullptr);

    try {
        // The log first, so that a warning about the settings lands in it.
        if (command->uses_diagnostics_log) start_diagnostics_log();
        // Inside the try, so that a problem with the settings is reported like a failure of the
        // command itself.
        check_startup_settings();
        // The command sees only what follows its own name.
        return command->run(Args(args).subspan(1));
    } catch (const UsageError& e) {
        return usage_error(e.what(), command);
    } catch (const std::filesystem::filesystem_error& e) {
        return failure(e.what());
    } catch (const ValueError& e) {
        // Recognised by its exact text, so the place that throws it has to use this same constant;
        // then the advice on choosing a profile is added.
        if (std::string_view(e.what()) == NO_ACTIVE_PROFILE) {
            return failure(fmt::format("{}\n{}", e.what(), how_to_choose_a_profile()));
        }
        return failure(e.what());
    } catch (const std::exception& e) {
        // ValueError and RuntimeError carry the operator's text.
        return failure(e.what());
    }
}

}  // namespace tavrel::cli
