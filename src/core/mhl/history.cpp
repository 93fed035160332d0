/*
 * Turns a folder's ascmhl history into per-file records and judgements held in memory, and adds
 * new generations to it. Loading reads the chain, sorts it by number, then checks each listed
 * file's name and C4 id before parsing it. Parsed generations go oldest first through
 * _add_generation, which merges records by path and judges each touched path again. Appending
 * writes the generation file, then the chain, then updates memory by that same route. The record
 * functions depend on this oldest-first order.
 */
#include "core/mhl/history.hpp"

#include <fmt/format.h>

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <system_error>

#include "core/errors.hpp"
#include "core/mhl/c4_id.hpp"
#include "core/platform/platform.hpp"

namespace tavrel::mhl {

namespace fs = std::filesystem;

namespace {

// Whole mebibytes are shortened, anything else stays exact: 268435456 gives "256 MiB", 1500000
// gives "1500000 bytes".
std::string limit_text(std::uintmax_t bytes) {
    constexpr std::uintmax_t MIB = std::uintmax_t{1} << 20;
    if (bytes >= MIB && bytes % MIB == 0) return fmt::format("{} MiB", bytes / MIB);
    return fmt::format("{} bytes", bytes);
}

// `size` is the file's size when refused before reading, or the bytes read so far when refused
// midway.
[[noreturn]] void refuse_large(std::string_view what, const fs::path& path, std::uintmax_t size,
                               std::uintmax_t limit) {
    throw RuntimeError(
        fmt::format("{} {} holds {} bytes, more than the {} a history file may hold: refused, "
                    "not read.",
                    what, platform::path_to_utf8(path), size, limit_text(limit)));
}

// The whole file, when it is a plain file (a link, a device or a pipe could
// point anywhere or never end) within `limit`.
std::string read_history_file(std::string_view what, const fs::path& path, std::uintmax_t limit) {
    // symlink_status does not follow links, so a link to a regular file is refused too.
    const fs::file_status status = fs::symlink_status(path);
    if (!fs::is_regular_file(status)) {
        throw RuntimeError(fmt::format("{} {} is not a plain file: refused, not read.", what,
                                       platform::path_to_utf8(path)));
    }
    const std::uintmax_t size = fs::file_size(path);
    if (size > limit) refuse_large(what, path, size, limit);
    // The stream gives no reason for a failed open, so errno is cleared first; a stale value would
    // otherwise be reported as the cause. EIO stands in when nothing set it.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error(
            "cannot read", path,
            std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    std::array<char, 1 << 16> buffer{};
    // The file may grow while it is read.
    while (in) {
        // The last read usually comes up short and sets the fail bit, yet gcount still counts its
        // bytes, so they are appended before the loop condition ends the loop.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        bytes.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > limit) refuse_large(what, path, bytes.size(), limit);
    }
    // Tests bad() and not fail(), because reaching the end of the file sets the fail bit as well.
    if (in.bad()) {
        throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    }
    return bytes;
}

// Written beside the target and renamed over it once on disk.
void save_file(const fs::path& path, const std::string& bytes) {
    // The path is passed as UTF-16 so that names outside ASCII do not depend on the locale's
    // encoding.
    QSaveFile file(QString::fromStdU16String(path.u16string()));
    const auto fail = [&path, &file] {
        throw RuntimeError(fmt::format("Cannot write {}: {}", platform::path_to_utf8(path),
                                       file.errorString().toStdString()));
    };
    if (!file.open(QIODevice::WriteOnly)) fail();
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
        static_cast<qint64>(bytes.size()))
        fail();
    // Until commit succeeds the old target stays as it was; leaving early destroys the QSaveFile,
    // which discards the temporary file.
    if (!file.commit()) fail();
}

// The folder's own name, also for a path given with a trailing separator.
std::string folder_name(const fs::path& root) {
    // "/cards/A001/" has an empty last component, so its parent "/cards/A001" supplies the name
    // "A001".
    fs::path normal = fs::absolute(root).lexically_normal();
    if (normal.filename().empty()) normal = normal.parent_path();
    return platform::path_to_utf8(normal.filename());
}

// A record's hashes, XXH3-128 first.
std::vector<HashValue> hashes_of(const FileHash& hash) {
    std::vector<HashValue> all;
    if (!hash.xxh128.empty()) all.push_back(HashValue{"xxh128", hash.xxh128, hash.action});
    for (const HashValue& other : hash.other_hashes) all.push_back(other);
    return all;
}

bool holds(const std::vector<HashValue>& hashes, HashAction action) {
    return std::any_of(hashes.begin(), hashes.end(),
                       [action](const HashValue& hash) { return hash.action == action; });
}

}  // namespace

// Example: generation 1 records hash A as original, 2 records B as failed, 3 records A as
// verified. The reference is A from generation 1, but the file stays failed with B and generation
// 2, since a later verification does not clear a failure.
FileJudgement History::judge_records(const std::vector<Record>& records) {
    FileJudgement judgement;
    if (records.empty()) return judgement;
    // New bytes recorded as original, with no failure beside them, begin the
    // file's story again: what came before is about other bytes.
    std::size_t begin = 0;
    // The last matching record wins; without one the story begins at the oldest record.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::vector<HashValue> hashes = hashes_of(records[i].hash);
        if (holds(hashes, HashAction::Original) && !holds(hashes, HashAction::Failed)) begin = i;
    }
    const Record* reference = nullptr;
    // The first pass looks for XXH3-128 through all records before the second accepts other known
    // formats. An XXH3-128 verified in generation 2 therefore beats another format recorded in
    // generation 1.
    for (const bool want_xxh128 : {true, false}) {
        for (std::size_t i = begin; i < records.size() && reference == nullptr; ++i) {
            for (const HashValue& hash : hashes_of(records[i].hash)) {
                if (hash.action == HashAction::Failed || (want_xxh128 && hash.format != "xxh128") ||
                    !is_known_hash_format(hash.format))
                    continue;
                judgement.reference = hash;
                reference = &records[i];
                break;
            }
        }
        if (reference != nullptr) break;
    }
    // No usable hash: the reference value stays empty, while size, time and generation come from
    // the first record of the story.
    if (reference == nullptr) reference = &records[begin];
    judgement.size = reference->hash.size;
    judgement.modified = reference->hash.modified;
    judgement.generation = reference->generation;
    // The outer loop runs on so that the newest failure wins; the inner break keeps that record's
    // first failed hash, XXH3-128 before others.
    for (std::size_t i = begin; i < records.size(); ++i) {
        for (const HashValue& hash : hashes_of(records[i].hash)) {
            if (hash.action != HashAction::Failed) continue;
            judgement.failed = true;
            judgement.failed_hash = hash;
            judgement.generation = records[i].generation;
            break;
        }
    }
    return judgement;
}

// Only the last record is compared, so all entries of one generation must arrive before those of
// the next.
void History::add_record(std::vector<Record>& records, const std::string& generation,
                         const FileHash& hash) {
    if (records.empty() || records.back().generation != generation) {
        records.push_back(Record{generation, hash});
        return;
    }
    FileHash& merged = records.back().hash;
    // The first entry keeps its size and time. A second XXH3-128 lands in other_hashes with its
    // own action, where hashes_of still finds it.
    for (const HashValue& value : hashes_of(hash)) merged.other_hashes.push_back(value);
}

fs::path History::folder() const { return _root / ASCMHL_FOLDER_NAME; }

const FileHash* History::find(const std::string& path) const {
    const auto it = _known.find(path);
    return it == _known.end() ? nullptr : &it->second;
}

// Null for a path no listed generation names. The pointer leads into the map, so a later append
// may change what it shows.
const FileJudgement* History::judge(const std::string& path) const {
    const auto it = _judged.find(path);
    return it == _judged.end() ? nullptr : &it->second;
}

void History::_add_generation(const std::string& name, const HashList& list) {
    std::set<std::string> touched;
    for (const FileHash& hash : list.hashes) {
        add_record(_records[hash.path], name, hash);
        // A record without XXH3-128 is stored only for a path not yet known, so it cannot displace
        // one that has it.
        if (!hash.xxh128.empty() || !_known.contains(hash.path)) _known[hash.path] = hash;
        touched.insert(hash.path);
    }
    // Judging waits until the whole list is merged, so a path listed twice is judged once, on both
    // entries.
    for (const std::string& path : touched) _judged[path] = judge_records(_records[path]);
    _ignore_patterns = list.ignore_patterns;
}

History History::load(const fs::path& root, const HistoryLimits& limits) {
    History history;
    history._root = root;
    const fs::path folder = history.folder();
    if (!fs::is_directory(folder)) return history;

    const fs::path chain_path = folder / CHAIN_FILE_NAME;
    // Not following links makes a dangling link count as present, so it is refused below instead
    // of passing for a folder without a chain.
    if (fs::exists(fs::symlink_status(chain_path))) {
        history._chain =
            chain_from_xml(read_history_file("ASC MHL chain", chain_path, limits.max_file_bytes),
                           platform::path_to_utf8(chain_path));
    }
    // The chain's document order is not relied on; records must be added oldest first.
    std::sort(history._chain.begin(), history._chain.end(),
              [](const ChainEntry& a, const ChainEntry& b) {
                  return a.sequence_number < b.sequence_number;
              });
    std::set<std::string> listed;
    for (const ChainEntry& entry : history._chain) {
        const fs::path generation = folder / platform::path_from_utf8(entry.path);
        if (!fs::exists(fs::symlink_status(generation))) {
            throw RuntimeError(fmt::format("ASC MHL generation {} listed in {} is missing.",
                                           platform::path_to_utf8(generation),
                                           platform::path_to_utf8(chain_path)));
        }
        // A name that starts with 0003 but is listed as 4 is refused; a name without a number
        // skips this check.
        const std::optional<int> number = generation_number_of(entry.path);
        if (number && *number != entry.sequence_number) {
            throw RuntimeError(fmt::format("{} lists {} as generation {}: refused, not read.",
                                           platform::path_to_utf8(chain_path), entry.path,
                                           entry.sequence_number));
        }
        const std::string bytes =
            read_history_file("ASC MHL generation", generation, limits.max_file_bytes);
        // The same bytes are hashed and then parsed, so a change on disk between the two steps
        // cannot slip in.
        if (c4_id(bytes) != entry.c4) {
            throw RuntimeError(
                fmt::format("ASC MHL generation {} was changed after it was written.",
                            platform::path_to_utf8(generation)));
        }
        history._add_generation(entry.path,
                                hash_list_from_xml(bytes, platform::path_to_utf8(generation)));
        history._newest_file = generation;
        history._latest_number = std::max(history._latest_number, entry.sequence_number);
        listed.insert(entry.path);
    }
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = platform::path_to_utf8(item.path().filename());
        // "._" companions appear when a folder travels through a file system
        // without extended attributes.
        if (name.starts_with("._") || !name.ends_with(GENERATION_EXTENSION)) continue;
        const std::optional<int> number = generation_number_of(name);
        if (!number || listed.contains(name)) continue;
        history._unlisted.push_back(name);
        // With a chain ending at 3 and an unlisted 0004 file, the next append writes number 5.
        history._latest_number = std::max(history._latest_number, *number);
    }
    std::sort(history._unlisted.begin(), history._unlisted.end());
    return history;
}

fs::path History::append(const HashList& list) {
    const fs::path folder = this->folder();
    fs::create_directories(folder);
    const int number = _latest_number + 1;
    const std::string name = generation_file_name(number, folder_name(_root), list.creation_date);
    const fs::path path = folder / platform::path_from_utf8(name);
    // Saving renames over an existing target, so this check keeps a file that appeared since
    // loading from being replaced.
    if (fs::exists(fs::symlink_status(path))) {
        throw RuntimeError(
            fmt::format("Cannot write {}: the file exists.", platform::path_to_utf8(path)));
    }
    const std::string xml = hash_list_to_xml(list);
    save_file(path, xml);

    // Works on a copy, so a failed chain write leaves the chain in memory matching the one on
    // disk.
    std::vector<ChainEntry> chain = _chain;
    chain.push_back(ChainEntry{number, name, c4_id(xml)});
    save_file(folder / CHAIN_FILE_NAME, chain_to_xml(chain));

    _chain = std::move(chain);
    _latest_number = number;
    _add_generation(name, list);
    _newest_file = path;
    return path;
}

}  // namespace tavrel::mhl
