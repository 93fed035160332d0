#include "core/mhl/volume_manifest.hpp"

#include <QString>
#include <QSysInfo>

#include <map>

#include "core/checksum/xxh128.hpp"

namespace tavrel::mhl {

namespace fs = std::filesystem;

VolumeManifest::VolumeManifest(fs::path local_dest, ManifestAuthor author)
    : _local_dest(std::move(local_dest)),
      _author(std::move(author)),
      _history(History::load(_local_dest)),
      _ignored(transfer_ignore_patterns()) {
    if (_author.hostname.empty()) _author.hostname = QSysInfo::machineHostName().toStdString();
}

std::string VolumeManifest::_relative(const fs::path& target) const {
    const std::u8string text = target.lexically_relative(_local_dest).generic_u8string();
    return std::string(text.begin(), text.end());
}

void VolumeManifest::_add(FileHash hash, bool read_back) {
    // A card may bring an ascmhl folder of its own, whose files are the
    // history this manifest continues rather than media.
    if (_ignored.ignores(hash.path)) return;
    if (hash.action == HashAction::Verified || read_back) ++_verified;
    if (hash.action == HashAction::Failed) ++_failed;
    _hashes.push_back(std::move(hash));
}

void VolumeManifest::record_copy(const fs::path& target, std::uint64_t size,
                                 std::int64_t card_mtime, std::string xxh128, bool verified,
                                 std::int64_t hash_date) {
    FileHash hash{_relative(target),    size,      card_mtime, std::move(xxh128),
                  HashAction::Original, hash_date, {}};
    // A new copy is the first record of its bytes in this folder, unless the
    // history knew the same bytes under this name before. After a recorded
    // failure it is original whatever it holds: the new record is what
    // supersedes the failure.
    const FileJudgement* earlier = _history.judge(hash.path);
    if (earlier != nullptr && !earlier->failed && earlier->reference.format == "xxh128" &&
        same_hash("xxh128", earlier->reference.value, hash.xxh128))
        hash.action = HashAction::Verified;
    const bool read_back = verified && hash.action == HashAction::Original;
    _add(std::move(hash), read_back);
}

std::optional<PresentFile> VolumeManifest::_hash_from_disk(
    const fs::path& target, std::int64_t card_mtime, const platform::FileReader& reader,
    std::stop_token stop, std::int64_t hash_date, bool may_be_rewritten) {
    // The history's judgement, the same one tavrel-cli verify makes. A
    // record another tool wrote may hold other formats than ours: the same
    // read gives its format too.
    const FileJudgement* earlier = _history.judge(_relative(target));
    HashValue recorded{"xxh128", {}};
    if (earlier != nullptr && !earlier->reference.value.empty()) recorded = earlier->reference;
    std::vector<std::string> formats{"xxh128"};
    if (recorded.format != "xxh128") formats.push_back(recorded.format);
    const auto sums = hashes_of_file(target, formats, reader, stop);
    if (!sums) return std::nullopt;
    PresentFile present;
    present.format = recorded.format;
    present.found = sums->values.back();
    FileHash hash{_relative(target),    sums->size, card_mtime, sums->values.front(),
                  HashAction::Original, hash_date,  {}};
    if (earlier != nullptr) {
        present.recorded = recorded.value;
        present.generation = earlier->generation;
        const bool same_file_by_its_looks =
            earlier->size == sums->size && earlier->modified == card_mtime;
        const bool left_in_place = !may_be_rewritten || same_file_by_its_looks;
        if (earlier->failed && left_in_place) {
            present.action = HashAction::Failed;
        } else if (recorded.value.empty() || earlier->failed) {
            // Nothing to compare with, or new bytes written over failed ones.
        } else if (same_hash(recorded.format, recorded.value, present.found)) {
            present.action = HashAction::Verified;
        } else if (left_in_place) {
            present.action = HashAction::Failed;
        }
    }
    hash.action = present.action;
    _add(std::move(hash), false);
    return present;
}

std::optional<PresentFile> VolumeManifest::record_from_disk(const fs::path& target,
                                                            std::int64_t card_mtime,
                                                            const platform::FileReader& reader,
                                                            std::stop_token stop,
                                                            std::int64_t hash_date) {
    return _hash_from_disk(target, card_mtime, reader, stop, hash_date, true);
}

std::optional<PresentFile> VolumeManifest::check_present(const fs::path& target,
                                                         std::int64_t card_mtime,
                                                         const platform::FileReader& reader,
                                                         std::stop_token stop,
                                                         std::int64_t hash_date) {
    return _hash_from_disk(target, card_mtime, reader, stop, hash_date, false);
}

fs::path VolumeManifest::write(std::int64_t now) {
    HashList list;
    list.creation_date = now;
    list.hostname = _author.hostname;
    list.tool_name = std::string(TOOL_NAME);
    list.tool_version = _author.tool_version;
    list.process = "transfer";
    list.ignore_patterns = transfer_ignore_patterns();
    // One record per path, the last word kept, in a stable order.
    std::map<std::string, FileHash> by_path;
    for (const FileHash& hash : _hashes) by_path[hash.path] = hash;
    for (auto& [path, hash] : by_path) list.hashes.push_back(std::move(hash));
    return _history.append(list);
}

}  // namespace tavrel::mhl
