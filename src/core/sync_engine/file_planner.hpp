#pragma once

// The plan for one remote file: copy it, skip it because the local copy is
// the same file, or store it under a numbered free name beside a local file
// that differs. A local file is never overwritten.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/local_names.hpp"
#include "core/platform/platform.hpp"

namespace tavrel {

enum class TransferAction { Copy, Skip, RenameCopy };

// "COPY", "SKIP" or "RENAME_COPY": the texts the reporting server receives.
std::string_view transfer_action_text(TransferAction action);

struct FilePlan {
    TransferAction action = TransferAction::Copy;
    std::filesystem::path target;
    // The local file system cannot hold the card's name (of the file or of a
    // folder above it): the target carries a safe name instead.
    bool safe_named = false;
};

// Where the file goes below the namer's local_dest and what to do there.
// Throws ValueError when the remote path is not below the volume or one of
// its parts could climb out of local_dest, and RuntimeError when no local
// path fits.
FilePlan plan_file_sync(std::string_view remote_path, std::string_view volume_name,
                        std::int64_t size, std::int64_t mtime, LocalNamer& namer);

// The same with a namer of its own for `platform`'s rules, asking the local
// file system.
FilePlan plan_file_sync(std::string_view remote_path, std::string_view volume_name,
                        const std::filesystem::path& local_dest, std::int64_t size,
                        std::int64_t mtime, platform::Platform platform);

// A namer for local_dest under `platform`'s rules, asking the local file
// system about names it may refuse.
LocalNamer local_namer_for(const std::filesystem::path& local_dest, platform::Platform platform);

// The local folder of the card volume `volume_name` below local_root, made
// by the same rules as a card name: the volume's own name where the local
// file system holds it, its safe name otherwise. A Finder name with "/"
// reaches the station as ":", which exFAT and NTFS refuse; a name that could
// climb out of local_root never stays. `renamed` says the name changed.
LocalNamer::Target local_volume_folder(const std::filesystem::path& local_root,
                                       std::string_view volume_name, platform::Platform platform);

// A regular file (links followed) of exactly this size whose modification
// time, cut to whole seconds, is exactly this time.
bool local_file_matches_source(const std::filesystem::path& local_path, std::int64_t size,
                               std::int64_t mtime);

// The first free numbered sibling `<stem>_<n><suffix>` of base_path.
std::filesystem::path rename_on_conflict(const std::filesystem::path& base_path);

// The bytes of the regular files below a folder; 0 when it does not exist.
std::int64_t folder_size(const std::filesystem::path& path);

}  // namespace tavrel
