#include "core/mhl/folder_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/checksum/xxh128.hpp"
#include "core/errors.hpp"
#include "core/mhl/hash_formats.hpp"
#include "core/mhl/history.hpp"
#include "core/mhl/ignore_rules.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/read_back.hpp"

namespace tavrel::mhl {

namespace fs = std::filesystem;

namespace {

// Every regular file below `root` that the rules keep, by relative path.
// Linked folders are not followed, as a copy never makes them.
std::set<std::string> files_on_disk(const fs::path& root, const IgnoreRules& rules) {
    std::set<std::string> found;
    auto it = fs::recursive_directory_iterator(root, fs::directory_options::none);
    for (; it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = platform::path_to_utf8(it->path().lexically_relative(root));
        const std::string generic = fs::path(platform::path_from_utf8(relative)).generic_string();
        if (it->is_directory() && !it->is_symlink()) {
            // A folder the rules leave out is not entered, nor the history's
            // own folder, whatever the rules of the tool that began it say.
            if (rules.ignores(generic + "/x") || generic == ASCMHL_FOLDER_NAME)
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || rules.ignores(generic)) continue;
        found.insert(generic);
    }
    return found;
}

// The hash to compare a file with: its XXH3-128, or for a record another
// tool wrote without one, the first of its hashes in a format we compute.
HashValue recorded_hash(const FileHash& record) {
    if (record.xxh128.empty() && !record.other_hashes.empty()) return record.other_hashes.front();
    return HashValue{"xxh128", record.xxh128};
}

}  // namespace

FolderCheck check_folder(const fs::path& root, const platform::FileReader& reader,
                         const std::function<void(const CheckProgress&)>& progress,
                         std::stop_token stop) {
    const History history = History::load(root);
    if (history.empty()) {
        throw RuntimeError(fmt::format("{} holds no ASC MHL history (no generation in {}).",
                                       platform::path_to_utf8(root),
                                       platform::path_to_utf8(history.folder())));
    }
    FolderCheck check;
    check.generation = history.newest_generation();
    const IgnoreRules rules(history.ignore_patterns());
    std::set<std::string> on_disk = files_on_disk(root, rules);

    CheckProgress state;
    state.files_total = history.known_files().size();
    for (const auto& [path, record] : history.known_files()) state.bytes_total += record.size;

    for (const auto& [path, record] : history.known_files()) {
        if (stop.stop_requested()) {
            check.stopped = true;
            return check;
        }
        state.current = path;
        if (progress) progress(state);
        ++state.files_done;
        state.bytes_done += record.size;
        const fs::path file = root / platform::path_from_utf8(path);
        if (on_disk.erase(path) == 0) {
            std::error_code error;
            if (!fs::is_regular_file(file, error)) {
                check.missing.push_back(path);
                continue;
            }
        }
        const HashValue recorded = recorded_hash(record);
        const auto sum = hash_of_file(file, recorded.format, reader, stop);
        if (!sum) {
            check.stopped = true;
            return check;
        }
        if (same_hash(recorded.format, sum->xxh128, recorded.value) && sum->size == record.size) {
            ++check.matched;
        } else {
            check.changed.push_back(
                ChangedFile{path, recorded.format, recorded.value, sum->xxh128});
        }
    }
    state.current.clear();
    if (progress) progress(state);
    check.unlisted.assign(on_disk.begin(), on_disk.end());
    return check;
}

}  // namespace tavrel::mhl
