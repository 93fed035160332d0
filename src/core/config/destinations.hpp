#pragma once

// Where every card is copied. The local sync folder is the first
// destination; the operator may add further folders (a shuttle drive, a
// RAID, a network share mounted on the workstation). They are settings of
// this workstation, kept in the application state beside the local folder,
// never in a project profile.
//
// A card is only as safe as its copies are apart: two destinations on one
// drive are one copy, so each destination must sit on a drive of its own.
// A destination remembers the drive it was added on; when its folder now
// sits on another one (a drive that is not mounted leaves its empty mount
// folder behind, on the system disk), it is missing, and nothing may be
// written into that folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config/app_state.hpp"

namespace tavrel {

inline constexpr const char* DESTINATION_MISSING = "missing: its drive is not mounted";

struct Destination {
    std::string folder;       // absolute, UTF-8, as the operator gave it
    std::string volume_root;  // where its drive began when it was added
};

// The destinations after the local sync folder, in the order they were
// added. Entries that are not a pair of texts are left out.
std::vector<Destination> extra_destinations(const AppState& state);
// Throws RuntimeError when the settings exist but cannot be read: a card
// must not leave the station on the belief that it has fewer destinations.
std::vector<Destination> load_extra_destinations();

// Checks `folder` as the local sync folder is checked, and against every
// destination (the local sync folder first): not the same folder, not one
// inside the other, not on the same drive. Stores it and returns it as
// stored. Throws ValueError with the operator's text.
Destination add_destination(const std::string& folder);
// Throws ValueError when `folder` is no added destination (the local sync
// folder is changed, not removed).
void remove_destination(const std::string& folder);

// A destination's folder and its drive, as the checks compare them.
struct DestinationPlace {
    std::filesystem::path folder;  // absolute, links resolved as far as they exist
    std::optional<std::filesystem::path> volume_root;
};
// Why `candidate` cannot be a destination beside `taken`, or nothing.
std::optional<std::string> destination_conflict(const DestinationPlace& candidate,
                                                const std::vector<DestinationPlace>& taken);

// Whether the destination's folder still sits on the drive it was added on. (else the operator
// reads DESTINATION_MISSING beside it).
bool destination_present(const Destination& destination);

}  // namespace tavrel
