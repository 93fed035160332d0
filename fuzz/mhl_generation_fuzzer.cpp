// The ASC MHL generation reader on arbitrary bytes. A generation may come
// from another tool or another machine. Whatever it holds, the reader
// either refuses it with a message or gives records whose paths stay
// inside the history's folder, read however the folder is reached (a "/"
// or a "\" between parts); what it gives survives our writer unchanged,
// and the history's judgement of every file is made without failing.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/mhl/hash_list.hpp"
#include "core/mhl/history.hpp"

namespace {

using tavrel::mhl::FileHash;
using tavrel::mhl::HashAction;
using tavrel::mhl::HashList;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "generation fuzzer: %s\n%s\n", what, detail.c_str());
    std::abort();
}

bool stays_inside(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

void check_same(const HashList& read, const HashList& again) {
    if (again.hashes.size() != read.hashes.size()) fail("records lost in a rewrite", "");
    for (std::size_t i = 0; i < read.hashes.size(); ++i) {
        const FileHash& a = read.hashes[i];
        const FileHash& b = again.hashes[i];
        if (a.path != b.path || a.size != b.size || a.xxh128 != b.xxh128 || a.action != b.action)
            fail("a record changed in a rewrite", a.path);
    }
    if (again.ignore_patterns != read.ignore_patterns) fail("ignore patterns changed", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    HashList list;
    try {
        list = tavrel::mhl::hash_list_from_xml(input, "fuzz.mhl");
    } catch (const tavrel::RuntimeError&) {
        return 0;
    }
    std::map<std::string, std::vector<tavrel::mhl::History::Record>> records;
    for (const FileHash& hash : list.hashes) {
        if (!stays_inside(hash.path)) fail("a path outside the folder was accepted", hash.path);
        tavrel::mhl::History::add_record(records[hash.path], "0001_fuzz.mhl", hash);
    }
    for (const auto& [path, file_records] : records) {
        const auto judgement = tavrel::mhl::History::judge_records(file_records);
        bool any_failed = false;
        for (const auto& record : file_records) {
            any_failed = any_failed || record.hash.action == HashAction::Failed;
            for (const auto& other : record.hash.other_hashes)
                any_failed = any_failed || other.action == HashAction::Failed;
        }
        if (any_failed && !judgement.failed) fail("a recorded failure was not judged failed", path);
    }

    // Our writer's form of what was read, read again: the same records. The
    // dates are left out: another tool may write ones our form does not hold.
    HashList again;
    try {
        again = tavrel::mhl::hash_list_from_xml(tavrel::mhl::hash_list_to_xml(list), "again.mhl");
    } catch (const tavrel::RuntimeError& e) {
        fail("our own writing of it is refused", e.what());
    }
    check_same(list, again);
    return 0;
}
