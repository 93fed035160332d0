#include "core/mhl/folder_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// Whether `relative` names a plain file reached without following a link:
// a crafted folder could otherwise lead the check to any file the user can
// read.
bool plain_file_inside(const fs::path& root, const std::string& relative) {
    fs::path at = root;
    std::error_code error;
    for (const fs::path& part : fs::path(platform::path_from_utf8(relative))) {
        at /= part;
        const fs::file_status status = fs::symlink_status(at, error);
        if (error || fs::is_symlink(status)) return false;
    }
    return fs::is_regular_file(fs::symlink_status(at, error)) && !error;
}

}  // namespace

FolderCheck check_folder(const fs::path& root, const platform::FileReader& reader,
                         const std::function<void(const CheckProgress&)>& progress,
                         std::stop_token stop) {
    const History history = History::load(root);
    if (history.empty()) {
        if (!history.unlisted_generations().empty()) {
            throw RuntimeError(fmt::format(
                "{} holds no trusted ASC MHL history: {} lists none of its generations ({}).",
                platform::path_to_utf8(root),
                platform::path_to_utf8(history.folder() / CHAIN_FILE_NAME),
                fmt::join(history.unlisted_generations(), ", ")));
        }
        throw RuntimeError(fmt::format("{} holds no ASC MHL history (no generation in {}).",
                                       platform::path_to_utf8(root),
                                       platform::path_to_utf8(history.folder())));
    }
    FolderCheck check;
    check.generation = history.newest_generation();
    check.unlisted_generations = history.unlisted_generations();
    const IgnoreRules rules(history.ignore_patterns());
    std::set<std::string> on_disk = files_on_disk(root, rules);

    CheckProgress state;
    state.files_total = history.judgements().size();
    for (const auto& [path, judgement] : history.judgements()) state.bytes_total += judgement.size;

    for (const auto& [path, judgement] : history.judgements()) {
        if (stop.stop_requested()) {
            check.stopped = true;
            return check;
        }
        state.current = path;
        if (progress) progress(state);
        ++state.files_done;
        state.bytes_done += judgement.size;
        const fs::path file = root / platform::path_from_utf8(path);
        on_disk.erase(path);
        if (!plain_file_inside(root, path)) {
            check.missing.push_back(path);
            continue;
        }
        // Whatever the bytes hold now, a recorded failure stands until new
        // bytes are recorded as original.
        if (judgement.failed) {
            check.failed.push_back(FailedFile{path, judgement.failed_hash, judgement.generation});
            continue;
        }
        const HashValue& recorded = judgement.reference;
        const std::string format = recorded.value.empty() ? "xxh128" : recorded.format;
        const auto sum = hash_of_file(file, format, reader, stop);
        if (!sum) {
            check.stopped = true;
            return check;
        }
        if (!recorded.value.empty() && same_hash(format, sum->xxh128, recorded.value) &&
            sum->size == judgement.size) {
            ++check.matched;
        } else {
            check.changed.push_back(
                ChangedFile{path, format, recorded.value, sum->xxh128, judgement.generation});
        }
    }
    state.current.clear();
    if (progress) progress(state);
    check.unlisted.assign(on_disk.begin(), on_disk.end());
    return check;
}

}  // namespace tavrel::mhl
