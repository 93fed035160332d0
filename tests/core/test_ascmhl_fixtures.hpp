#pragma once

// ASC MHL histories laid out as the ASC's reference tool ("ascmhl create")
// leaves them: its creator and process elements, root and directory
// hashes beside the file hashes, xxh64 unless told otherwise, and a chain
// naming each generation by its C4 id. Written by hand to the published
// schema, so that the readers meet another tool's layout rather than ours.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mhl/c4_id.hpp"
#include "support/test_env.hpp"

namespace tavrel::test {

struct ReferenceRecord {
    std::string path;
    std::uint64_t size = 0;
    std::string format = "xxh64";
    std::string value;
    std::string action = "original";
};

struct ReferenceGeneration {
    // xs:dateTime; the file name takes its date and time.
    std::string date = "2026-12-01T10:00:00+00:00";
    std::vector<ReferenceRecord> records;
};

inline std::string reference_generation_xml(const ReferenceGeneration& generation) {
    std::string hashes;
    for (const ReferenceRecord& record : generation.records) {
        hashes += fmt::format(
            "    <hash>\n"
            "      <path size=\"{}\" lastmodificationdate=\"2026-11-30T18:02:11+00:00\">{}</path>\n"
            "      <{} action=\"{}\" hashdate=\"{}\">{}</{}>\n"
            "    </hash>\n",
            record.size, record.path, record.format, record.action, generation.date, record.value,
            record.format);
    }
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
        "  <creatorinfo>\n"
        "    <creationdate>{}</creationdate>\n"
        "    <hostname>dit-cart.local</hostname>\n"
        "    <tool version=\"1.2\">ascmhl.py</tool>\n"
        "  </creatorinfo>\n"
        "  <processinfo>\n"
        "    <process>in-place</process>\n"
        "    <roothash>\n"
        "      <content><xxh64>c1f2a3b4d5e6f708</xxh64></content>\n"
        "      <structure><xxh64>0f1e2d3c4b5a6978</xxh64></structure>\n"
        "    </roothash>\n"
        "    <ignore>\n"
        "      <pattern>.DS_Store</pattern>\n"
        "      <pattern>ascmhl</pattern>\n"
        "      <pattern>ascmhl/</pattern>\n"
        "    </ignore>\n"
        "  </processinfo>\n"
        "  <hashes>\n"
        "{}"
        "    <directoryhash>\n"
        "      <path lastmodificationdate=\"2026-11-30T18:02:11+00:00\">CLIP</path>\n"
        "      <content><xxh64>8a7b6c5d4e3f2a1b</xxh64></content>\n"
        "      <structure><xxh64>1b2a3f4e5d6c7b8a</xxh64></structure>\n"
        "    </directoryhash>\n"
        "  </hashes>\n"
        "</hashlist>\n",
        generation.date, hashes);
}

struct ReferenceChainEntry {
    int number = 1;
    std::string path;
    std::string c4;
};

inline std::string reference_chain_xml(const std::vector<ReferenceChainEntry>& entries) {
    std::string body;
    for (const ReferenceChainEntry& entry : entries) {
        body += fmt::format(
            "  <hashlist sequencenr=\"{}\">\n    <path>{}</path>\n    <c4>{}</c4>\n  </hashlist>\n",
            entry.number, entry.path, entry.c4);
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n" +
           body + "</ascmhldirectory>\n";
}

// "0002_A002_2026-12-01_100000Z.mhl" for generation 2 of A002 at that date.
inline std::string reference_generation_name(int number, const std::filesystem::path& root,
                                             const std::string& date) {
    std::string when = date.substr(0, 10) + "_" + date.substr(11, 2) + date.substr(14, 2) +
                       date.substr(17, 2) + "Z";
    return fmt::format("{:04}_{}_{}.mhl", number, root.filename().string(), when);
}

// Writes the generations into root/ascmhl, numbered from 1, and the chain
// listing them. Returns the generation files' names.
inline std::vector<std::string> write_reference_history(
    const std::filesystem::path& root, const std::vector<ReferenceGeneration>& generations) {
    std::filesystem::create_directories(root / "ascmhl");
    std::vector<std::string> names;
    std::vector<ReferenceChainEntry> chain;
    for (const ReferenceGeneration& generation : generations) {
        const int number = static_cast<int>(names.size()) + 1;
        names.push_back(reference_generation_name(number, root, generation.date));
        const std::string xml = reference_generation_xml(generation);
        write_file(root / "ascmhl" / names.back(), xml);
        chain.push_back({number, names.back(), mhl::c4_id(xml)});
    }
    write_file(root / "ascmhl" / "ascmhl_chain.xml", reference_chain_xml(chain));
    return names;
}

}  // namespace tavrel::test
