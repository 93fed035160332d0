/*
 * Keeps the destinations beside the local sync folder as a list in the application state, and
 * refuses a new one that shares a folder tree or a drive with one already there. Adding turns the
 * text into a resolved folder plus drive root, compares that with the places taken, then writes
 * the whole state back. Nothing is held between calls. The drive root stored when a destination is
 * added is what later tells whether its own drive is mounted. Paths are compared only after being
 * resolved, part by part.
 */
#include "core/config/destinations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/config/runtime_config.hpp"
#include "core/errors.hpp"
#include "core/platform/platform.hpp"
#include "core/text_utils.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* DESTINATIONS_KEY = "destinations";

constexpr const char* NO_FIRST_DESTINATION =
    "No local sync folder is set: it is the first destination, set it first.";
constexpr const char* ALREADY_A_DESTINATION = "{} is already a destination.";
constexpr const char* INSIDE_A_DESTINATION =
    "{} is inside the destination {}: a copy there would be part of that copy.";
constexpr const char* HOLDS_A_DESTINATION =
    "{} holds the destination {}: a copy there would take that copy in.";
constexpr const char* SAME_DRIVE =
    "{} is on the same drive as the destination {}: two copies on one drive are one copy.";
constexpr const char* DRIVE_UNKNOWN = "Cannot tell which drive holds {}.";
constexpr const char* NOT_A_DESTINATION = "{} is not a destination.";
constexpr const char* FIRST_IS_CHANGED =
    "{} is the local sync folder, the first destination: choose another local sync folder "
    "instead of removing it.";

// Windows file names ignore case; POSIX ones keep it.
bool same_part(const fs::path& a, const fs::path& b) {
    if (platform::current_platform() != platform::Platform::Windows) return a == b;
    const std::string x = platform::path_to_utf8(a);
    const std::string y = platform::path_to_utf8(b);
    // std::tolower is undefined for negative values, so the lambda takes the bytes as unsigned
    // char; plain char may be signed and UTF-8 text holds bytes above 0x7F.
    return std::ranges::equal(
        x, y, [](unsigned char p, unsigned char q) { return std::tolower(p) == std::tolower(q); });
}

// Whether `inner` is `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
    // Walks both paths part by part, not as text: "/mnt/a/b" lies within "/mnt/a", but "/mnt/ab"
    // does not, though its text begins the same. Both paths must already be resolved, since ".."
    // and links are not followed here.
    auto in = inner.begin();
    for (const fs::path& part : outer) {
        if (part.empty()) continue;  // a separator at the end
        if (in == inner.end() || !same_part(*in, part)) return false;
        ++in;
    }
    return true;
}

// Gives the spellings of one folder a common form, so that comparing parts is meaningful.
// weakly_canonical follows links in the part that exists and accepts a missing tail; if it fails,
// the absolute path is used with only its dots worked out.
fs::path resolved(const std::string& folder) {
    std::error_code error;
    fs::path path = fs::absolute(platform::path_from_utf8(expand_user_folder(folder)), error);
    fs::path canonical = fs::weakly_canonical(path, error);
    return (error ? path : canonical).lexically_normal();
}

DestinationPlace place_now(const std::string& folder) {
    const fs::path path = resolved(folder);
    return {path, platform::volume_root(path)};
}

std::vector<DestinationPlace> taken_places(const std::string& first,
                                           const std::vector<Destination>& extra) {
    // The first destination has no stored drive, so its drive is looked up now.
    std::vector<DestinationPlace> taken{place_now(first)};
    for (const Destination& destination : extra) {
        // The drive it was added on counts, mounted or not.
        taken.push_back(
            {resolved(destination.folder), platform::path_from_utf8(destination.volume_root)});
    }
    return taken;
}

nlohmann::ordered_json destinations_json(const std::vector<Destination>& destinations) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Destination& d : destinations) {
        list.push_back({{"folder", d.folder}, {"volume_root", d.volume_root}});
    }
    return list;
}

}  // namespace

std::vector<Destination> extra_destinations(const AppState& state) {
    std::vector<Destination> destinations;
    if (!state.is_object() || !state.contains(DESTINATIONS_KEY)) return destinations;
    const auto& list = state.at(DESTINATIONS_KEY);
    if (!list.is_array()) return destinations;
    for (const auto& entry : list) {
        // A bad entry is skipped without an error. Adding or removing a destination writes the
        // list back from what was read here, so a skipped entry disappears from the file then.
        if (!entry.is_object() || !entry.contains("folder") || !entry.contains("volume_root"))
            continue;
        const auto& folder = entry.at("folder");
        const auto& root = entry.at("volume_root");
        if (!folder.is_string() || !root.is_string()) continue;
        if (folder.get<std::string>().empty()) continue;
        destinations.push_back({folder.get<std::string>(), root.get<std::string>()});
    }
    return destinations;
}

std::vector<Destination> load_extra_destinations() { return extra_destinations(read_app_state()); }

std::optional<std::string> destination_conflict(const DestinationPlace& candidate,
                                                const std::vector<DestinationPlace>& taken) {
    const std::string shown = platform::path_to_utf8(candidate.folder);
    // Folder relations are checked against every taken place before any drive is compared. With
    // /mnt/a and /mnt/b taken, /mnt/b/x is reported as inside /mnt/b and not merely as on the same
    // drive.
    for (const DestinationPlace& other : taken) {
        const std::string other_shown = platform::path_to_utf8(other.folder);
        const bool inside = within(candidate.folder, other.folder);
        const bool holds = within(other.folder, candidate.folder);
        if (inside && holds) return fmt::format(ALREADY_A_DESTINATION, shown);
        if (inside) return fmt::format(INSIDE_A_DESTINATION, shown, other_shown);
        if (holds) return fmt::format(HOLDS_A_DESTINATION, shown, other_shown);
    }
    // An unknown drive is a refusal, as nothing could show that the copy would be apart.
    // add_destination also relies on this when it reads volume_root.
    if (!candidate.volume_root) return fmt::format(DRIVE_UNKNOWN, shown);
    for (const DestinationPlace& other : taken) {
        if (other.volume_root && *other.volume_root == *candidate.volume_root) {
            return fmt::format(SAME_DRIVE, shown, platform::path_to_utf8(other.folder));
        }
    }
    return std::nullopt;
}

Destination add_destination(const std::string& folder) {
    const std::string trimmed = strip_unicode(folder);
    std::vector<std::string> messages = validate_local_target_folder(trimmed);
    if (!messages.empty()) throw ValueError(join_messages(messages));

    AppState state = load_app_state();
    const std::string first = json_to_text(state["local_target_folder"]);
    if (first.empty()) throw ValueError(NO_FIRST_DESTINATION);
    std::vector<Destination> extra = extra_destinations(state);

    const DestinationPlace candidate = place_now(trimmed);
    // The candidate is checked before it joins the list; it would otherwise conflict with itself.
    if (auto conflict = destination_conflict(candidate, taken_places(first, extra))) {
        throw ValueError(*conflict);
    }
    // Reading volume_root without a test is allowed here because destination_conflict has returned
    // a message for any candidate lacking one.
    const Destination added{stored_folder_text(trimmed),
                            platform::path_to_utf8(*candidate.volume_root)};
    extra.push_back(added);
    state[DESTINATIONS_KEY] = destinations_json(extra);
    save_app_state(state);
    return added;
}

void remove_destination(const std::string& folder) {
    AppState state = load_app_state();
    const fs::path gone = resolved(strip_unicode(folder));
    const std::string first = json_to_text(state["local_target_folder"]);
    std::vector<Destination> extra = extra_destinations(state);
    // Each within the other means the same folder, so a link to the folder or a separator at the
    // end still finds the entry.
    const auto same = [&](const std::string& other) {
        const fs::path path = resolved(other);
        return within(gone, path) && within(path, gone);
    };
    const auto found =
        std::ranges::find_if(extra, [&](const Destination& d) { return same(d.folder); });
    if (found == extra.end()) {
        // Looked at only when no added destination matches, to tell the operator why this folder
        // cannot be removed instead of calling it unknown.
        if (!first.empty() && same(first)) throw ValueError(fmt::format(FIRST_IS_CHANGED, first));
        throw ValueError(fmt::format(NOT_A_DESTINATION, strip_unicode(folder)));
    }
    extra.erase(found);
    state[DESTINATIONS_KEY] = destinations_json(extra);
    save_app_state(state);
}

// Looks up the drive under the folder now and compares it with the stored one. A folder added with
// root /mnt/shuttle falls under "/" once that drive is unmounted, so the answer is false although
// the empty folder exists. An unknown drive also counts as not present.
bool destination_present(const Destination& destination) {
    const auto root = platform::volume_root(resolved(destination.folder));
    return root && *root == platform::path_from_utf8(destination.volume_root);
}

}  // namespace tavrel
