// The ASC MHL chain reader on arbitrary bytes. The chain decides which
// files of the ascmhl folder are read, so whatever it holds, the reader
// either refuses it with a message or lists each generation once, by a
// positive number, as a plain file name inside that folder; and what it
// lists survives our writer unchanged.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/mhl/hash_list.hpp"

namespace {

using tavrel::mhl::ChainEntry;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "chain fuzzer: %s\n%s\n", what, detail.c_str());
    std::abort();
}

bool plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
        return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<ChainEntry> chain;
    try {
        chain = tavrel::mhl::chain_from_xml(input, "ascmhl_chain.xml");
    } catch (const tavrel::RuntimeError&) {
        return 0;
    }
    std::set<int> numbers;
    std::set<std::string> names;
    for (const ChainEntry& entry : chain) {
        if (!plain_name(entry.path))
            fail("a path outside the ascmhl folder was accepted", entry.path);
        if (entry.sequence_number < 1) fail("a generation number below 1", entry.path);
        if (!numbers.insert(entry.sequence_number).second)
            fail("a number listed twice", entry.path);
        if (!names.insert(entry.path).second) fail("a file listed twice", entry.path);
    }
    std::vector<ChainEntry> again;
    try {
        again = tavrel::mhl::chain_from_xml(tavrel::mhl::chain_to_xml(chain), "again.xml");
    } catch (const tavrel::RuntimeError& e) {
        fail("our own writing of it is refused", e.what());
    }
    if (again.size() != chain.size()) fail("entries lost in a rewrite", "");
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (again[i].sequence_number != chain[i].sequence_number ||
            again[i].path != chain[i].path || again[i].c4 != chain[i].c4)
            fail("an entry changed in a rewrite", chain[i].path);
    }
    return 0;
}
