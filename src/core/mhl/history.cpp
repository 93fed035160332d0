#include "core/mhl/history.hpp"

#include <fmt/format.h>

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/errors.hpp"
#include "core/mhl/c4_id.hpp"
#include "core/platform/platform.hpp"

namespace tavrel::mhl {

namespace fs = std::filesystem;

namespace {

std::string read_whole(const fs::path& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error(
            "cannot read", path,
            std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Written beside the target and renamed over it once on disk.
void save_file(const fs::path& path, const std::string& bytes) {
    QSaveFile file(QString::fromStdU16String(path.u16string()));
    const auto fail = [&path, &file] {
        throw RuntimeError(fmt::format("Cannot write {}: {}", platform::path_to_utf8(path),
                                       file.errorString().toStdString()));
    };
    if (!file.open(QIODevice::WriteOnly)) fail();
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
        static_cast<qint64>(bytes.size()))
        fail();
    if (!file.commit()) fail();
}

// The folder's own name, also for a path given with a trailing separator.
std::string folder_name(const fs::path& root) {
    fs::path normal = fs::absolute(root).lexically_normal();
    if (normal.filename().empty()) normal = normal.parent_path();
    return platform::path_to_utf8(normal.filename());
}

}  // namespace

fs::path History::folder() const { return _root / ASCMHL_FOLDER_NAME; }

const FileHash* History::find(const std::string& path) const {
    const auto it = _known.find(path);
    return it == _known.end() ? nullptr : &it->second;
}

History History::load(const fs::path& root) {
    History history;
    history._root = root;
    const fs::path folder = history.folder();
    if (!fs::is_directory(folder)) return history;

    const fs::path chain_path = folder / CHAIN_FILE_NAME;
    if (fs::exists(chain_path)) {
        history._chain = chain_from_xml(read_whole(chain_path), platform::path_to_utf8(chain_path));
    }
    for (const ChainEntry& entry : history._chain) {
        const fs::path generation = folder / platform::path_from_utf8(entry.path);
        if (!fs::is_regular_file(generation)) {
            throw RuntimeError(fmt::format("ASC MHL generation {} listed in {} is missing.",
                                           platform::path_to_utf8(generation),
                                           platform::path_to_utf8(chain_path)));
        }
        if (c4_id_of_file(generation) != entry.c4) {
            throw RuntimeError(
                fmt::format("ASC MHL generation {} was changed after it was written.",
                            platform::path_to_utf8(generation)));
        }
        history._latest_number = std::max(history._latest_number, entry.sequence_number);
    }
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = platform::path_to_utf8(item.path().filename());
        // "._" companions appear when a folder travels through a file system
        // without extended attributes.
        if (name.starts_with("._") || !name.ends_with(GENERATION_EXTENSION)) continue;
        const std::optional<int> number = generation_number_of(name);
        if (!number || !item.is_regular_file()) continue;
        history._generations[*number] = item.path();
        history._latest_number = std::max(history._latest_number, *number);
    }
    for (const auto& [number, path] : history._generations) {
        const HashList list = hash_list_from_xml(read_whole(path), platform::path_to_utf8(path));
        for (const FileHash& hash : list.hashes) {
            if (!hash.xxh128.empty() || !history._known.contains(hash.path))
                history._known[hash.path] = hash;
        }
        history._ignore_patterns = list.ignore_patterns;
        history._newest_file = path;
    }
    return history;
}

fs::path History::append(const HashList& list) {
    const fs::path folder = this->folder();
    fs::create_directories(folder);
    const int number = _latest_number + 1;
    const std::string name = generation_file_name(number, folder_name(_root), list.creation_date);
    const fs::path path = folder / platform::path_from_utf8(name);
    if (fs::exists(path)) {
        throw RuntimeError(
            fmt::format("Cannot write {}: the file exists.", platform::path_to_utf8(path)));
    }
    const std::string xml = hash_list_to_xml(list);
    save_file(path, xml);

    std::vector<ChainEntry> chain = _chain;
    chain.push_back(ChainEntry{number, name, c4_id(xml)});
    save_file(folder / CHAIN_FILE_NAME, chain_to_xml(chain));

    _chain = std::move(chain);
    _generations[number] = path;
    _latest_number = number;
    for (const FileHash& hash : list.hashes) _known[hash.path] = hash;
    _ignore_patterns = list.ignore_patterns;
    _newest_file = path;
    return path;
}

}  // namespace tavrel::mhl
