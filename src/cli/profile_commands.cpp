// profile, folder and config: the configuration commands of tavrel-cli.

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "cli/cli.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"
#include "core/text_utils.hpp"

namespace tavrel::cli {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* NO_FOLDER_SET =
    "No local sync folder is set.\n"
    "Set one with: tavrel-cli folder PATH";
constexpr const char* FOLDER_STORED = "Local sync folder: {}";
constexpr const char* FOLDER_CREATED_LATER = " (created at the first sync)";
constexpr const char* DESTINATION_FIRST = "\t(first: the local sync folder)";
constexpr const char* DESTINATION_ADDED = "Destination added: {}";
constexpr const char* DESTINATION_REMOVED = "Destination removed: {}";
constexpr const char* ACTIVE_PROFILE_REMOVED = "Removed '{}', the active profile.";
constexpr const char* ACTIVE_PROFILE_NOW = "The active profile is now '{}' ({}).";

// Nothing for a folder that exists, else when it will.
const char* when_created(const std::string& folder) {
    std::error_code ignored;
    const bool exists =
        fs::is_directory(platform::path_from_utf8(expand_user_folder(folder)), ignored);
    return exists ? "" : FOLDER_CREATED_LATER;
}

std::string active_profile_id() { return json_to_text(load_app_state()["active_profile_id"]); }

// The password is read from standard input only, never from the command
// line, where every user of the machine could see it in the process list.
// At a terminal it is typed without echo.
std::string read_password() { return platform::read_line_without_echo("Password: "); }

int profile_import(Args args) {
    Options options = parse_options(args, {});
    expect_positional(options, 1);
    const std::string profile_id =
        install_profile_from_file(platform::path_from_utf8(options.positional[0]));
    set_active_profile(profile_id);
    std::cout << profile_id << '\n';
    return EXIT_OK;
}

int profile_list(Args args) {
    expect_positional(parse_options(args, {}), 0);
    for (const auto& [profile_id, name] : list_installed_profiles()) {
        std::cout << profile_id << '\t' << name << '\n';
    }
    return EXIT_OK;
}

int profile_active(Args args) {
    expect_positional(parse_options(args, {}), 0);
    const std::string active = active_profile_id();
    if (active.empty()) throw ValueError(NO_ACTIVE_PROFILE);
    std::cout << active << '\n';
    return EXIT_OK;
}

int profile_use(Args args) {
    Options options = parse_options(args, {});
    expect_positional(options, 1);
    set_active_profile(options.positional[0]);
    return EXIT_OK;
}

// Removing the active profile makes another one active (or none), which the
// operator is told.
int profile_remove(Args args) {
    Options options = parse_options(args, {});
    expect_positional(options, 1);
    const std::string& removed = options.positional[0];
    const bool was_active = active_profile_id() == removed;
    remove_profile(removed);
    if (!was_active) return EXIT_OK;

    std::cout << fmt::format(ACTIVE_PROFILE_REMOVED, removed) << '\n';
    const std::string now_active = active_profile_id();
    if (now_active.empty()) {
        std::cout << NO_ACTIVE_PROFILE << '\n' << how_to_choose_a_profile() << '\n';
        return EXIT_OK;
    }
    std::string name = now_active;
    for (const auto& [profile_id, display_name] : list_installed_profiles()) {
        if (profile_id == now_active) name = display_name;
    }
    std::cout << fmt::format(ACTIVE_PROFILE_NOW, now_active, name) << '\n';
    return EXIT_OK;
}

// The issuer's tool: writes a profile file for a project.
int profile_export(Args args) {
    Options options = parse_options(args, {"name", "host", "user", "license", "interval", "url"},
                                    {"password-stdin"});
    expect_positional(options, 1);
    for (const char* required : {"name", "host", "user", "url"}) {
        if (!options.value(required)) throw UsageError(fmt::format("--{} is required", required));
    }
    if (!options.has("password-stdin")) {
        throw UsageError("--password-stdin is required: the password is read from standard input");
    }
    json profile = {
        {"license_id", options.value("license").value_or("")},
        {"profile_name", *options.value("name")},
        {"remote_ip", *options.value("host")},
        {"ssh_username", *options.value("user")},
        {"ssh_password", read_password()},
        {"check_interval_mins", options.value("interval").value_or("5")},
        {"saas_api_url", *options.value("url")},
    };
    // Checked before normalising, so a mistyped interval is reported rather
    // than silently replaced by the default.
    std::vector<std::string> messages = validate_profile(profile);
    if (!messages.empty()) throw ValueError(join_messages(messages));

    const auto destination = platform::path_from_utf8(options.positional[0]);
    export_profile(profile, destination);
    std::cout << platform::path_to_utf8(profile_export_path(destination)) << '\n';
    return EXIT_OK;
}

}  // namespace

int profile_command(Args args) {
    if (args.empty()) throw UsageError("missing profile action");
    const std::string& action = args[0];
    Args rest = args.subspan(1);
    if (action == "import") return profile_import(rest);
    if (action == "list") return profile_list(rest);
    if (action == "active") return profile_active(rest);
    if (action == "use") return profile_use(rest);
    if (action == "remove") return profile_remove(rest);
    if (action == "export") return profile_export(rest);
    throw UsageError(fmt::format("unknown profile action '{}'", action));
}

// A folder is checked as the window checks it before a sync, and stored
// only when it can be used; a relative one is stored absolute, so that a
// later command run elsewhere still finds it.
int folder_command(Args args) {
    Options options = parse_options(args, {});
    if (options.positional.size() > 1) expect_positional(options, 1);
    if (options.positional.empty()) {
        const std::string folder = get_local_target_folder();
        if (folder.empty()) throw ValueError(NO_FOLDER_SET);
        std::cout << folder << '\n';
        return EXIT_OK;
    }
    std::string folder = strip_unicode(options.positional[0]);
    std::vector<std::string> messages = validate_local_target_folder(folder);
    if (!messages.empty()) throw ValueError(join_messages(messages));
    folder = stored_folder_text(folder);
    save_local_target_folder(folder);
    std::cout << fmt::format(FOLDER_STORED, folder) << when_created(folder) << '\n';
    return EXIT_OK;
}

// The destinations, the local sync folder first. A destination whose drive
// is not there is listed as missing: a card would be kept on the station.
int destination_list(Args args) {
    expect_positional(parse_options(args, {}), 0);
    const std::string first = get_local_target_folder();
    if (first.empty()) throw ValueError(NO_FOLDER_SET);
    std::cout << first << DESTINATION_FIRST << '\n';
    for (const Destination& destination : load_extra_destinations()) {
        std::cout << destination.folder
                  << (destination_present(destination) ? std::string()
                                                       : fmt::format("\t({})", DESTINATION_MISSING))
                  << '\n';
    }
    return EXIT_OK;
}

int destination_command(Args args) {
    if (args.empty()) return destination_list(args);
    const std::string& action = args[0];
    Options options = parse_options(args.subspan(1), {});
    if (action == "add" || action == "remove") {
        expect_positional(options, 1);
        if (action == "remove") {
            remove_destination(options.positional[0]);
            std::cout << fmt::format(DESTINATION_REMOVED, strip_unicode(options.positional[0]))
                      << '\n';
            return EXIT_OK;
        }
        const Destination added = add_destination(options.positional[0]);
        std::cout << fmt::format(DESTINATION_ADDED, added.folder) << when_created(added.folder)
                  << '\n';
        return EXIT_OK;
    }
    throw UsageError(fmt::format("unknown destination action '{}'", action));
}

// The record on standard output as JSON, without the password; the
// validation messages on standard error, exit status 1 when there are any.
int config_command(Args args) {
    expect_positional(parse_options(args, {}), 0);
    RuntimeRecord record = build_runtime_record();
    std::vector<std::string> messages = validate_runtime_config(runtime_config_from_record(record));
    record.erase("ssh_password");
    std::cout << record.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
    for (const std::string& message : messages) std::cerr << message << '\n';
    return messages.empty() ? EXIT_OK : EXIT_FAILED;
}

}  // namespace tavrel::cli
