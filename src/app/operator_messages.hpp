#pragma once

// The window's message area speaks to the operator, not to a developer: each
// problem becomes a sentence saying what went wrong, one saying what to do,
// and the technical text for whoever reads the log. These functions turn the
// engine's and the configuration's texts into such messages; they hold no
// state and touch no widget.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/card_history.hpp"
#include "core/engine_events.hpp"

namespace tavrel::app {

enum class MessageLevel { Error, Warning };

struct OperatorMessage {
    MessageLevel level = MessageLevel::Error;
    std::string text;    // what happened
    std::string action;  // what the operator can do about it
    std::string detail;  // the technical text, may be empty

    bool operator==(const OperatorMessage&) const = default;
};

// What to do, written once.
inline constexpr const char* CHECK_STATION_ADDRESS =
    "Check the station address in the project profile, and that the capture station is "
    "switched on and on this network.";
inline constexpr const char* CHECK_CREDENTIALS =
    "Check the SSH user name and password in the project profile; the production office can "
    "issue a corrected .vesk file.";
inline constexpr const char* CHOOSE_WRITABLE_FOLDER = "Choose a folder you can write to.";
inline constexpr const char* IMPORT_PROFILE_FIRST =
    "Import a .vesk project profile with Manage Profiles.";

// Activate & Scan, a connection of the service or a manual eject failed to
// reach or log in to the station at `host`.
OperatorMessage connection_failure_message(const std::string& host, const std::string& error);

// A refusal of Activate & Scan, start or manual eject by the configuration
// checks: `summary` is the console notice's first line, `problems` the
// validator's messages (empty when the summary says it all).
OperatorMessage refusal_message(const std::string& summary,
                                const std::vector<std::string>& problems);

// A cycle of the service that copied nothing; `host` is the station's
// address in the profile.
OperatorMessage service_problem_message(const ServiceProblem& problem, const std::string& host);

// A card whose copy failed: it stays in the station.
OperatorMessage card_failure_message(const CardRecord& card);

// A failed eject; `copied` when the engine ejects after a completed copy.
OperatorMessage eject_failure_message(const std::vector<std::string>& failed,
                                      const std::string& error, bool automatic);

// A settings or log file that could not be written on the window's thread.
OperatorMessage state_write_failure_message(const std::string& error);
OperatorMessage log_write_failure_message(const std::string& error);

// The notification portal address that no browser took.
OperatorMessage portal_not_opened_message(const std::string& url);

// The text of the "Import Failed" box: the operator's sentence first, then the
// technical detail. `chosen` is the file the operator picked.
std::string import_failure_text(const std::filesystem::path& chosen, const std::string& error);

}  // namespace tavrel::app
