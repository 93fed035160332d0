/*
 * Sorts raw error texts by looking for fixed fragments in a lower-cased copy, then picks the
 * operator's sentence and advice to match. The first test that hits decides, so the order of the
 * tests is part of the behaviour. One shared folder test serves the refusal, service and card
 * messages, and a service problem with an unreachable station is sorted like a direct connection
 * failure. An error reworded where it is raised can drop to a general message here without any
 * build error.
 */
#include "app/operator_messages.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

namespace tavrel::app {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes of non-ASCII text can be where char is signed.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Matches case exactly, so callers pass text that went through lowered() and write the needles in
// lower case.
bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
        return haystack.find(needle) != std::string::npos;
    });
}

// Lowers the text itself, so it takes raw messages and can serve directly as the predicate in
// refusal_message().
bool is_folder_problem(const std::string& text) {
    return lowered(text).find("local target") != std::string::npos;
}

OperatorMessage folder_message(const std::string& detail) {
    return {MessageLevel::Error, "Tavrel cannot use the local sync folder.", CHOOSE_WRITABLE_FOLDER,
            detail};
}

}  // namespace

OperatorMessage connection_failure_message(const std::string& host, const std::string& error) {
    // Used for matching only; the message carries the untouched error as its detail.
    const std::string text = lowered(error);
    if (contains_any(text, {"authentication failed", "permission denied",
                            "no supported authentication", "too many authentication"})) {
        return {MessageLevel::Error, "The capture station refused the user name or password.",
                CHECK_CREDENTIALS, error};
    }
    if (contains_any(text, {"host key for", "has changed"})) {
        return {MessageLevel::Error,
                "The capture station answered with a different identity than before, so Tavrel "
                "did not log in.",
                "If the station was replaced or reinstalled, remove its line from known_hosts in "
                "Tavrel's application folder; otherwise ask the site's IT before going on.",
                error};
    }
    if (contains_any(text, {"security policy", "tcc", "full disk access"})) {
        return {MessageLevel::Error,
                "The capture station's privacy settings keep Tavrel away from the cards.",
                "On the station, give Remote Login Full Disk Access in System Settings > Privacy "
                "& Security.",
                error};
    }
    const std::string shown = host.empty() ? "the capture station" : host;
    // Whatever no test above recognised ends here, so an unknown error also gets the address
    // advice.
    return {MessageLevel::Error, fmt::format("Cannot reach the capture station at {}.", shown),
            CHECK_STATION_ADDRESS, error};
}

OperatorMessage refusal_message(const std::string& summary,
                                const std::vector<std::string>& problems) {
    const std::string detail =
        problems.empty() ? summary : fmt::format("{}", fmt::join(problems, "\n"));
    // One folder problem among several is enough to decide headline and advice; the others stay in
    // the detail, one per line.
    const bool folder = std::any_of(problems.begin(), problems.end(), is_folder_problem) ||
                        is_folder_problem(summary);
    if (folder) return folder_message(detail);
    if (lowered(summary).find(".vesk") != std::string::npos ||
        lowered(summary).find("profile") != std::string::npos) {
        // Without problems, detail is just a copy of summary, which is already the headline, so it
        // is left empty.
        return {MessageLevel::Error, summary, IMPORT_PROFILE_FIRST,
                problems.empty() ? std::string() : detail};
    }
    return {MessageLevel::Error, summary, "Correct the project settings and try again.",
            problems.empty() ? std::string() : detail};
}

OperatorMessage service_problem_message(const ServiceProblem& problem, const std::string& host) {
    // There is no default, so a compiler that checks enum switches can point out a kind added
    // later. CycleFailed shares the code after the switch.
    switch (problem.kind) {
        case ServiceProblemKind::StationUnreachable:
            return connection_failure_message(host, problem.detail);
        case ServiceProblemKind::CycleSkipped:
            // Has to come first, because the return below gives the import advice to every other
            // skipped cycle.
            if (is_folder_problem(problem.detail)) return folder_message(problem.detail);
            return {MessageLevel::Error, "The sync cycle was skipped.", IMPORT_PROFILE_FIRST,
                    problem.detail};
        case ServiceProblemKind::CycleFailed:
            break;
    }
    if (is_folder_problem(problem.detail)) return folder_message(problem.detail);
    return {MessageLevel::Error, "The sync cycle stopped on an unexpected error.",
            "Tavrel tries again at the next scan; if this repeats, send tavrel.log from the "
            "Desktop to support.",
            problem.detail};
}

OperatorMessage card_failure_message(const CardRecord& card) {
    OperatorMessage failed{
        MessageLevel::Error, fmt::format("{} was not copied completely.", card.volume),
        "The card stays in the station and is not ejected; Tavrel tries it again at the next "
        "scan.",
        card.reason};
    // Only the advice changes, so the headline still names the card, which folder_message() would
    // drop.
    if (is_folder_problem(card.reason)) failed.action = CHOOSE_WRITABLE_FOLDER;
    return failed;
}

OperatorMessage eject_failure_message(const std::vector<std::string>& failed,
                                      const std::string& error, bool automatic) {
    const std::string names =
        failed.empty() ? std::string("The card") : fmt::format("{}", fmt::join(failed, ", "));
    // With failed holding "A001" this gives "A001 was copied but could not be ejected." when
    // automatic, else "A001 could not be ejected."; an empty list puts "The card" in place of the
    // name.
    const std::string text = automatic
                                 ? fmt::format("{} was copied but could not be ejected.", names)
                                 : fmt::format("{} could not be ejected.", names);
    return {MessageLevel::Error, text,
            "Close anything on the capture station that uses the card, then eject it with Eject "
            "Selected Disk before pulling it.",
            error.empty() ? std::string("Unknown error.") : error};
}

OperatorMessage state_write_failure_message(const std::string& error) {
    return {MessageLevel::Error, "Tavrel could not save its settings file.",
            "Free some space on the disk or make Tavrel's application folder writable; a running "
            "copy goes on.",
            error};
}

OperatorMessage log_write_failure_message(const std::string& error) {
    return {MessageLevel::Warning, "The diagnostics log tavrel.log cannot be written.",
            "Free some space on the disk or make the Desktop writable; the copy goes on and the "
            "console keeps every line.",
            error};
}

OperatorMessage portal_not_opened_message(const std::string& url) {
    // The advice ends in a colon and the address is the detail, so a display has to put the detail
    // after the action.
    return {MessageLevel::Warning, "No web browser could be opened for the notification portal.",
            "Copy this address into a web browser:", url};
}

std::string import_failure_text(const std::filesystem::path& chosen, const std::string& error) {
    // Selects the overloads that do not throw. The value is not read: a failed is_directory()
    // counts as false, and the error text decides.
    std::error_code ec;
    std::string first;
    const std::string text = lowered(error);
    if (std::filesystem::is_directory(chosen, ec)) {
        first =
            "The chosen item is a folder, not a project profile file. Choose the .vesk file "
            "itself.";
    } else if (contains_any(text, {"cannot read"})) {
        first = "The file cannot be read. Check that it is still there and that you may open it.";
    } else if (contains_any(text, {"does not unscramble", "not valid json",
                                   "payload must be a json object"}) &&
               std::filesystem::file_size(chosen, ec) > 0) {
        // "not valid json" stands in two tests and the file size separates them: a 900-byte file
        // lands here, an empty one goes on to the next branch. If the size cannot be read,
        // file_size() returns the largest uintmax_t, which counts as not empty.
        first =
            "This profile was issued for another Tavrel installation and cannot be read "
            "here. Ask the production office for a profile issued for this installation.";
    } else if (contains_any(text, {"not ascii", "not valid base64", "not utf-8", "not valid json",
                                   "payload must be a json object"})) {
        first =
            "This file is not a Tavrel project profile. Choose the .vesk file that the "
            "production office issued.";
    } else if (contains_any(text, {"is required", "must be"})) {
        // "payload must be a json object" also contains "must be", so this test has to stay below
        // the ones that look for the longer phrase.
        first =
            "The profile is incomplete or holds a wrong value. Ask the production office for "
            "a corrected .vesk file.";
    } else {
        first = "The profile could not be imported.";
    }
    return fmt::format("{}\n\nDetail: {}", first, error);
}

}  // namespace tavrel::app
