// ASC MHL histories as Tavrel writes them: checked against the standard's
// schemas with xmllint, read by an independent XML parser, C4 ids computed
// independently, hashes compared with xxhsum.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/checksum/xxh128.hpp"
#include "core/errors.hpp"
#include "core/mhl/c4_id.hpp"
#include "core/mhl/hash_list.hpp"
#include "core/mhl/history.hpp"
#include "core/mhl/ignore_rules.hpp"
#include "core/platform/read_back.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"
#include "test_ascmhl_fixtures.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using mhl::FileHash;
using mhl::HashAction;
using mhl::HashList;
using mhl::History;
using test::TempDir;

// 2026-12-15 13:20:10 UTC and a card's clip time.
constexpr std::int64_t COPY_TIME = 1797340810;
// 7210 seconds before COPY_TIME, which makes it 11:20:00 UTC on the same day. The two times differ
// in the written text, so a modification date and a hash date that were swapped would show up in
// the comparisons.
constexpr std::int64_t CLIP_TIME = 1797333600;

// A small card as cameras write them, sidecars and an odd name included.
const std::map<std::string, std::string> CARD = {
    {"DCIM/100CANON/IMG_0001.JPG", std::string(70000, 'j')},
    {"PRIVATE/M4ROOT/CLIP/C0001.MP4", std::string(300000, 'm')},
    {"PRIVATE/M4ROOT/CLIP/C0001M01.XML", "<NonRealTimeMeta/>"},
    {"A001C002_Szene ü & <1>.MOV", "take one"},
    {"EMPTY.TXT", ""},
};

// Writes every CARD entry below `root`. Tests compare what was written here with lists built from
// the same map, so a change to CARD changes both sides together.
void lay_out_card(const fs::path& root) {
    for (const auto& [path, bytes] : CARD) {
        // The keys are UTF-8 bytes. Going through u8string makes the path decode them as UTF-8
        // rather than in the platform's narrow encoding, which matters for the name with "ü" in
        // it.
        const fs::path file = root / fs::path(std::u8string(path.begin(), path.end()));
        // For a file at the top of the card the parent is `root` itself, so this also creates the
        // card folder.
        fs::create_directories(file.parent_path());
        test::write_file(file, bytes);
    }
}

// Builds the generation from CARD in memory and never looks at the disk, so a file changed on disk
// afterwards does not alter what the list claims. `when` serves both as the creation date of the
// list and as the hash date of every file in it.
HashList generation_of_card(std::int64_t when, HashAction action) {
    HashList list;
    list.creation_date = when;
    list.hostname = "wrangler-mac";
    list.tool_name = "Tavrel";
    list.tool_version = "1.2.3";
    list.ignore_patterns = mhl::transfer_ignore_patterns();
    // The map iterates in byte order of the paths, so the first record is the A001C002 clip and
    // the last is C0001M01.XML. Tests that edit front() or back() rely on both existing.
    for (const auto& [path, bytes] : CARD) {
        // The members are filled by position. CLIP_TIME and `when` stand for different dates but
        // both are plain numbers, so exchanging them would still compile.
        list.hashes.push_back(
            FileHash{path, bytes.size(), CLIP_TIME, checksum::xxh128_hex(bytes), action, when, {}});
    }
    return list;
}

// A program counts as installed only when the probe command exits with 0, so pass arguments that
// succeed without input, such as a version flag.
bool have(const std::string& program, const std::vector<std::string>& args) {
    return test::run_program(program, args).exit_code == 0;
}

// The standard's schemas are not part of the tree; TAVREL_ASCMHL_XSD_DIR
// names a folder holding ASCMHL.xsd and ASCMHLDirectory.xsd (whose import
// points at the former).
std::optional<fs::path> schema_folder() {
    const char* folder = std::getenv("TAVREL_ASCMHL_XSD_DIR");
    // A variable that is set but empty is treated like an unset one; the caller then skips its
    // test instead of failing it.
    if (folder == nullptr || *folder == '\0') return std::nullopt;
    // Both schemas are needed, one for the generations and one for the chain. A folder with only
    // one of them counts as no folder at all.
    if (!fs::exists(fs::path(folder) / "ASCMHL.xsd") ||
        !fs::exists(fs::path(folder) / "ASCMHLDirectory.xsd"))
        return std::nullopt;
    return fs::path(folder);
}

// The ASC's reference verification (ascmhl verify), when
// TAVREL_ASCMHL_REFERENCE names a program that runs it on a folder.
std::optional<std::string> reference_verifier() {
    const char* program = std::getenv("TAVREL_ASCMHL_REFERENCE");
    // The existence check looks at the path itself, not at PATH, so the variable has to hold a
    // path to the program; a bare command name is normally not found here and the test is skipped.
    if (program == nullptr || *program == '\0' || !fs::exists(program)) return std::nullopt;
    return std::string(program);
}

// Python's own XML parser and hashlib read what we wrote: one line per fact.
constexpr const char* INDEPENDENT_READER = R"PY(
import hashlib, sys, xml.etree.ElementTree as ET
M = '{urn:ASC:MHL:v2.0}'
D = '{urn:ASC:MHL:DIRECTORY:v2.0}'
ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'
def c4(data):
    n = int.from_bytes(hashlib.sha512(data).digest(), 'big')
    digits = ''
    while n:
        n, r = divmod(n, 58)
        digits = ALPHABET[r] + digits
    return 'c4' + digits.rjust(88, '1')
folder = sys.argv[1]
chain = ET.parse(folder + '/ascmhl_chain.xml').getroot()
assert chain.tag == D + 'ascmhldirectory', chain.tag
for entry in chain:
    assert entry.tag == D + 'hashlist'
    path = entry.find(D + 'path').text
    data = open(folder + '/' + path, 'rb').read()
    print('chain', entry.get('sequencenr'), path, entry.find(D + 'c4').text == c4(data))
    root = ET.fromstring(data)
    assert root.tag == M + 'hashlist' and root.get('version') == '2.0'
    info = root.find(M + 'creatorinfo')
    print('creator', [child.tag[len(M):] for child in info], info.find(M + 'tool').text,
          info.find(M + 'tool').get('version'), info.find(M + 'creationdate').text)
    process = root.find(M + 'processinfo')
    print('process', process.find(M + 'process').text,
          ','.join(p.text for p in process.find(M + 'ignore')))
    for h in root.find(M + 'hashes'):
        p = h.find(M + 'path')
        x = h.find(M + 'xxh128')
        print('hash', path[:4], x.get('action'), p.get('size'), p.get('lastmodificationdate'),
              x.get('hashdate'), x.text, p.text.encode('utf-8').hex())
)PY";

// The facts printed by the Python reader, sorted by kind. The first three lists keep the order of
// the chain, one line per generation, while the hashes can be looked up by path.
struct Read {
    std::vector<std::string> chain;
    std::vector<std::string> creators;
    std::vector<std::string> processes;
    // generation number -> path -> "action size mtime hashdate xxh128"
    std::map<std::string, std::map<std::string, std::string>> hashes;
};

// Undoes the hex encoding the reader applies to path bytes: "c3bc" becomes the two bytes 0xC3
// 0xBC, the UTF-8 form of "ü".
std::string from_hex(const std::string& hex) {
    std::string text;
    // Testing i + 1 keeps each step on a full pair of digits. Empty input gives an empty string,
    // and a lone last digit would be dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return text;
}

// Runs the Python reader on an ascmhl folder, not on the card above it, and sorts its output lines
// by their first word. Python recomputes each C4 id from the file's bytes, so the result does not
// depend on the C++ code that wrote them.
Read read_independently(const fs::path& ascmhl_folder) {
    const test::ProgramResult result =
        test::run_program("python3", {"-c", INDEPENDENT_READER, ascmhl_folder.string()});
    // A failed assert in the script ends Python with a non-zero code and its traceback lands in
    // `err`. ASSERT_EQ cannot be used in a function that returns a value, so execution goes on
    // with whatever was printed, and callers may then see missing entries as well.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    Read read;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // Each substr skips the word and its space: 6 characters for "chain ", 8 for "creator "
        // and "process ", 5 for "hash ".
        if (line.starts_with("chain ")) read.chain.push_back(line.substr(6));
        if (line.starts_with("creator ")) read.creators.push_back(line.substr(8));
        if (line.starts_with("process ")) read.processes.push_back(line.substr(8));
        if (line.starts_with("hash ")) {
            std::istringstream fields(line.substr(5));
            std::string generation, action, size, mtime, hashdate, xxh, path_hex;
            // Extraction splits at white space. It works because the path is hex; printed as it
            // is, "A001C002_Szene ü & <1>.MOV" would fall apart into several fields.
            fields >> generation >> action >> size >> mtime >> hashdate >> xxh >> path_hex;
            read.hashes[generation][from_hex(path_hex)] =
                action + " " + size + " " + mtime + " " + hashdate + " " + xxh;
        }
    }
    return read;
}

// Gives each test its own temporary folder with a freshly written card in it, so tests can damage
// the card or its history without affecting one another.
class AscMhl : public ::testing::Test {
protected:
    // The folder name A001 turns up in the generation file names that the tests expect, as in
    // 0001_A001_..., so renaming it here breaks those expectations.
    AscMhl() : root(dir / "A001") { lay_out_card(root); }

    // Has to stay declared before `root`: members are initialised in declaration order, and `root`
    // is built from this one.
    TempDir dir;
    fs::path root;
};

TEST_F(AscMhl, GenerationAndChainSayWhatTheStandardAsksAsAnotherParserReadsThem) {
    if (!have("xxhsum", {"-V"})) GTEST_SKIP() << "xxhsum (Debian package xxhash) is not installed";
    // The card has no ascmhl folder yet, so this has to load as an empty history whose first
    // append becomes generation 1.
    History history = History::load(root);
    const fs::path written = history.append(generation_of_card(COPY_TIME, HashAction::Original));
    // The name consists of the number padded to four digits, the card's folder name and the
    // creation date in UTC: 1797340810 becomes 2026-12-15_132010Z.
    EXPECT_EQ(written, root / "ascmhl" / "0001_A001_2026-12-15_132010Z.mhl");

    const Read read = read_independently(root / "ascmhl");
    // The closing "True" is Python's verdict that the C4 id in the chain equals the one it
    // computed from the generation file.
    EXPECT_EQ(read.chain, std::vector<std::string>{"1 0001_A001_2026-12-15_132010Z.mhl True"});
    EXPECT_EQ(read.creators,
              std::vector<std::string>{"['creationdate', 'hostname', 'tool'] Tavrel 1.2.3 "
                                       "2026-12-15T13:20:10+00:00"});
    // The reader joins the ignore patterns with commas, so this pins their order as well as their
    // wording.
    EXPECT_EQ(read.processes,
              std::vector<std::string>{"transfer .DS_Store,ascmhl,ascmhl/,.*,Thumbs.db,desktop.ini,"
                                       "$RECYCLE.BIN/,System Volume Information/,"
                                       "tavrel_report_*.html"});
    std::map<std::string, std::string> expected;
    for (const auto& [path, bytes] : CARD) {
        const fs::path file = root / fs::path(std::u8string(path.begin(), path.end()));
        // -H2 selects the 128-bit XXH3 hash. The digest is the text before the first space of the
        // output, the file name follows it.
        const auto xxhsum = test::run_program("xxhsum", {"-H2", file.string()});
        ASSERT_EQ(xxhsum.exit_code, 0) << xxhsum.err;
        expected[path] = "original " + std::to_string(bytes.size()) +
                         " 2026-12-15T11:20:00+00:00 2026-12-15T13:20:10+00:00 " +
                         xxhsum.out.substr(0, xxhsum.out.find(' '));
    }
    // Comparing whole maps also catches a file that is missing from the generation or listed
    // without being on the card. at() throws when there is no generation 0001 at all.
    EXPECT_EQ(read.hashes.at("0001"), expected);
}

TEST_F(AscMhl, GenerationAndChainAreValidAgainstTheStandardsSchemas) {
    const auto schemas = schema_folder();
    if (!schemas) GTEST_SKIP() << "TAVREL_ASCMHL_XSD_DIR does not name the ASC MHL schemas";
    if (!have("xmllint", {"--version"})) GTEST_SKIP() << "xmllint (libxml2-utils) is missing";
    History history = History::load(root);
    // Two generations are appended to the same History object, so the second one has to continue
    // from the state the first append left behind, without a reload.
    const fs::path first = history.append(generation_of_card(COPY_TIME, HashAction::Original));
    const fs::path second =
        history.append(generation_of_card(COPY_TIME + 3600, HashAction::Verified));
    // An empty card: a generation without hashes.
    History empty_history = History::load(dir / "EMPTY");
    // Starts from a full list so that the creator and process details are filled in, then drops
    // the hashes; only their absence differs from the other generations.
    HashList nothing = generation_of_card(COPY_TIME, HashAction::Original);
    nothing.hashes.clear();
    const fs::path empty = empty_history.append(nothing);

    // EXPECT rather than ASSERT lets the loop go on after an invalid generation, so one run
    // reports all that fail, each with xmllint's own messages.
    for (const fs::path& generation : {first, second, empty}) {
        const auto result = test::run_program(
            "xmllint",
            {"--noout", "--schema", (*schemas / "ASCMHL.xsd").string(), generation.string()});
        EXPECT_EQ(result.exit_code, 0) << generation << "\n" << result.err;
    }
    // Validated after both appends, so the schema is applied to a chain with two entries and not
    // just to a new one.
    const auto chain = test::run_program(
        "xmllint", {"--noout", "--schema", (*schemas / "ASCMHLDirectory.xsd").string(),
                    (root / "ascmhl" / "ascmhl_chain.xml").string()});
    EXPECT_EQ(chain.exit_code, 0) << chain.err;
}

TEST_F(AscMhl, ReferenceToolAcceptsBothGenerationsAndNoticesAChangedFile) {
    const auto reference = reference_verifier();
    if (!reference) GTEST_SKIP() << "TAVREL_ASCMHL_REFERENCE does not name the reference tool";
    // Each append works on a History loaded afresh, as two separate runs would, so the second
    // depends only on what the first left on disk.
    History::load(root).append(generation_of_card(COPY_TIME, HashAction::Original));
    History::load(root).append(generation_of_card(COPY_TIME + 60, HashAction::Verified));
    // Neither this file nor the report below is in a generation. They match the patterns .DS_Store
    // and tavrel_report_*.html, and the reference tool is expected to pass over them because the
    // generations carry those patterns.
    test::write_file(root / ".DS_Store", "finder");
    // The offload report lands beside the card's files after the seal.
    test::write_file(root / "tavrel_report_A001_2026-12-15_132010.html", "<html></html>");
    const test::ProgramResult good = test::run_program(*reference, {root.string()});
    EXPECT_EQ(good.exit_code, 0) << good.out << good.err;

    // The file was recorded with 0 bytes, so both its size and its hash now disagree with the
    // history.
    test::write_file(root / "EMPTY.TXT", "no longer empty");
    const test::ProgramResult bad = test::run_program(*reference, {root.string()});
    EXPECT_NE(bad.exit_code, 0);
    // A non-zero exit alone could have another cause; the name in the error output ties it to the
    // changed file.
    EXPECT_NE(bad.err.find("EMPTY.TXT"), std::string::npos) << bad.out << bad.err;
}

TEST_F(AscMhl, SecondRunAddsGenerationTwoAndKnowsTheFirstRunsHashes) {
    History first = History::load(root);
    first.append(generation_of_card(COPY_TIME, HashAction::Original));

    // A new object rather than `first`, so what it knows can only come from the files that were
    // written.
    History second = History::load(root);
    EXPECT_EQ(second.latest_number(), 1);
    const mhl::FileJudgement* known = second.judge("PRIVATE/M4ROOT/CLIP/C0001.MP4");
    // judge() returns nullptr for a path the history does not know, hence the fatal check before
    // the pointer is used.
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->reference.format, "xxh128");
    EXPECT_EQ(known->reference.value,
              checksum::xxh128_hex(CARD.at("PRIVATE/M4ROOT/CLIP/C0001.MP4")));
    EXPECT_EQ(known->size, 300000u);
    EXPECT_EQ(known->modified, CLIP_TIME);
    EXPECT_EQ(known->generation, "0001_A001_2026-12-15_132010Z.mhl");
    EXPECT_FALSE(known->failed);
    EXPECT_EQ(second.judge("DCIM/100CANON/IMG_0002.JPG"), nullptr);
    // One judgement per file of the card, the empty file included.
    EXPECT_EQ(second.judgements().size(), CARD.size());

    // 86400 seconds is one day, so the date in the name moves on to 2026-12-16 while the time of
    // day stays the same.
    const fs::path written =
        second.append(generation_of_card(COPY_TIME + 86400, HashAction::Verified));
    EXPECT_EQ(written.filename(), "0002_A001_2026-12-16_132010Z.mhl");
    const Read read = read_independently(root / "ascmhl");
    EXPECT_EQ(read.chain, (std::vector<std::string>{"1 0001_A001_2026-12-15_132010Z.mhl True",
                                                    "2 0002_A001_2026-12-16_132010Z.mhl True"}));
    // Ten characters cover the action, a space and the size: "verified" is eight, then " 0". The
    // dates and the hash that follow are left out of the comparison.
    EXPECT_EQ(read.hashes.at("0002").at("EMPTY.TXT").substr(0, 10), "verified 0");
    EXPECT_EQ(History::load(root).newest_generation(), written);
}

TEST_F(AscMhl, ChangedOrMissingGenerationMakesTheHistoryUntrusted) {
    History history = History::load(root);
    const fs::path generation = history.append(generation_of_card(COPY_TIME, HashAction::Original));
    std::string text = test::read_file(generation);
    // Both words have eight letters, so the file keeps its size and stays well-formed XML. Only
    // the C4 id in the chain can reveal the edit.
    text.replace(text.find("original"), 8, "verified");
    test::write_file(generation, text);
    EXPECT_THROW(History::load(root), RuntimeError);
    // The chain still lists the generation, so a listed file that is gone has to be an error too,
    // not a shorter history.
    fs::remove(generation);
    EXPECT_THROW(History::load(root), RuntimeError);
}

TEST_F(AscMhl, GenerationNumbersFollowTheHighestFileEvenWithoutAChainEntry) {
    fs::create_directories(root / "ascmhl");
    // Left by a run that wrote its generation but not the chain.
    test::write_file(root / "ascmhl" / "0004_A001_2026-01-01_000000Z.mhl",
                     mhl::hash_list_to_xml(generation_of_card(COPY_TIME, HashAction::Original)));
    History history = History::load(root);
    // The number comes from the file name, whether or not the chain lists the file; the judgements
    // below come from listed generations only.
    EXPECT_EQ(history.latest_number(), 4);
    // Not listed, so not trusted: its records are not read.
    EXPECT_TRUE(history.empty());
    EXPECT_TRUE(history.judgements().empty());
    EXPECT_EQ(history.unlisted_generations(),
              std::vector<std::string>{"0004_A001_2026-01-01_000000Z.mhl"});
    // The next number is 5, not 1. Counting from the empty chain would start again below a number
    // that is already in use in the folder.
    EXPECT_EQ(history.append(generation_of_card(COPY_TIME, HashAction::Original)).filename(),
              "0005_A001_2026-12-15_132010Z.mhl");
    const History again = History::load(root);
    // The chain holds one entry although its number is 5, so the length of the chain must not be
    // taken for the latest generation number.
    EXPECT_EQ(again.chain().size(), 1u);
    EXPECT_EQ(again.judgements().size(), CARD.size());
    EXPECT_EQ(again.judge("EMPTY.TXT")->generation, "0005_A001_2026-12-15_132010Z.mhl");
}

TEST(AscMhlXml, ReadsBackWhatItWritesAndOtherToolsExtras) {
    HashList list = generation_of_card(COPY_TIME, HashAction::Verified);
    // Zero is the edge value for a modification time and has to come back as zero.
    list.hashes.front().modified = 0;
    // A carriage return in a name survives, which a reader would otherwise
    // read as a line feed.
    list.hashes.back().path = "CLIP/A001\rC003.MOV";
    // The carriage return has to survive in the ignore patterns as well, which are written to a
    // different place in the XML than the paths.
    list.ignore_patterns.push_back("Icon\r");
    const HashList read = mhl::hash_list_from_xml(mhl::hash_list_to_xml(list), "test");
    EXPECT_EQ(read.creation_date, COPY_TIME);
    EXPECT_EQ(read.tool_name, "Tavrel");
    EXPECT_EQ(read.tool_version, "1.2.3");
    EXPECT_EQ(read.ignore_patterns, list.ignore_patterns);
    // Fatal, because the loop below indexes both lists by the same position.
    ASSERT_EQ(read.hashes.size(), list.hashes.size());
    for (std::size_t i = 0; i < list.hashes.size(); ++i) {
        EXPECT_EQ(read.hashes[i].path, list.hashes[i].path);
        EXPECT_EQ(read.hashes[i].size, list.hashes[i].size);
        EXPECT_EQ(read.hashes[i].modified, list.hashes[i].modified);
        EXPECT_EQ(read.hashes[i].xxh128, list.hashes[i].xxh128);
        EXPECT_EQ(read.hashes[i].action, HashAction::Verified);
    }

    // Directory hashes, other hash formats, metadata and local offsets, as
    // other tools write them.
    const std::string other = R"(<?xml version="1.0" encoding="UTF-8"?>
<hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0">
  <creatorinfo><creationdate>2020-01-16T09:15:00+01:00</creationdate>
    <hostname>post</hostname><tool version="0.3">other</tool></creatorinfo>
  <processinfo><process>in-place</process>
    <roothash><content><md5>00</md5></content><structure><md5>00</md5></structure></roothash>
  </processinfo>
  <hashes>
    <hash><path size="3" lastmodificationdate="2020-01-15T13:00:00.000000+01:00">A/B.MOV</path>
      <md5 action="original">abc</md5><xxh128 action="verified">ABCDEF0123456789ABCDEF0123456789</xxh128>
      <metadata><path>not a file</path></metadata></hash>
    <directoryhash><path>A</path><content><md5>1</md5></content><structure><md5>2</md5></structure></directoryhash>
  </hashes>
</hashlist>)";
    const HashList foreign = mhl::hash_list_from_xml(other, "other");
    // 09:15:00 at +01:00 is 08:15:00 UTC, which is 1579162500. Reading the offset as UTC would
    // give a value 3600 higher.
    EXPECT_EQ(foreign.creation_date, 1579162500);
    // The directory hash is not counted as a file, and the path inside the metadata element
    // neither adds a record nor replaces "A/B.MOV".
    ASSERT_EQ(foreign.hashes.size(), 1u);
    EXPECT_EQ(foreign.hashes[0].path, "A/B.MOV");
    // 13:00:00.000000 at +01:00 is 12:00:00 UTC; the fraction has to be accepted even though times
    // are kept in whole seconds.
    EXPECT_EQ(foreign.hashes[0].modified, 1579089600);
    // Written in capitals in the XML, read back in lower case, so that hashes from different tools
    // compare equal as text.
    EXPECT_EQ(foreign.hashes[0].xxh128, "abcdef0123456789abcdef0123456789");

    // A root element without the namespace and version is refused, and so is the document below,
    // which has both but never closes its root element.
    EXPECT_THROW(mhl::hash_list_from_xml("<hashlist/>", "x"), RuntimeError);
    EXPECT_THROW(
        mhl::hash_list_from_xml("<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">", "x"),
        RuntimeError);
}

TEST(AscMhlNames, GenerationNumbersAreReadOnlyFromConformingNames) {
    // At least four digits have to open the name, and more are allowed: 12345 is read in full.
    // Three digits, digits further back in the name, or a letter among the first four give no
    // number. Zeros in front do not matter, so "0042" is 42.
    const struct {
        const char* name;
        std::optional<int> number;
    } cases[] = {
        {"0001_A001_2026-12-15_132010Z.mhl", 1},
        {"0042_NO NAME_2026-12-15_132010Z.mhl", 42},
        {"12345_A_2026-12-15_132010Z.mhl", 12345},
        {"0007.mhl", 7},
        {"001_A001.mhl", std::nullopt},
        {"A001_0001.mhl", std::nullopt},
        {"00x1_A001.mhl", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mhl::generation_number_of(c.name), c.number) << c.name;
}

TEST(AscMhlIgnore, TransferPatternsLeaveOutWhatACopyNeverBrings) {
    const mhl::IgnoreRules rules(mhl::transfer_ignore_patterns());
    // A pattern without an inner slash applies at every depth, so .* also covers
    // DCIM/._IMG_0001.JPG, and a match on a folder such as .Trashes covers all below it. A
    // trailing slash restricts a pattern to folders: "$RECYCLE.BIN/x" is ignored, a file named
    // just "$RECYCLE.BIN" is not. Letter case counts, which is why thumbs.db stays.
    const struct {
        const char* path;
        bool ignored;
    } cases[] = {
        {"DCIM/100CANON/IMG_0001.JPG", false},
        {"ascmhl/0001_A001_2026-12-15_132010Z.mhl", true},
        {"ascmhl/ascmhl_chain.xml", true},
        {".DS_Store", true},
        {"DCIM/.DS_Store", true},
        {"DCIM/._IMG_0001.JPG", true},
        {"DCIM/.IMG_0002.JPG.tavrel-part", true},
        {".Trashes/501/A.MOV", true},
        {"Thumbs.db", true},
        {"thumbs.db", false},
        {"$RECYCLE.BIN/x", true},
        {"$RECYCLE.BIN", false},
        {"System Volume Information/IndexerVolumeGuid", true},
        {"CLIPS/ascmhl.txt", false},
        {"tavrel_report_A001_2026-12-15_132010.html", true},
        {"DCIM/tavrel_report_A001_2026-12-15_132010.html", true},
        {"tavrel_report_A001.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rules.ignores(c.path), c.ignored) << c.path;
}

TEST(AscMhlIgnore, WildcardsFollowGitRules) {
    const struct {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"*.MOV", "A001.MOV", true},
        {"*.MOV", "A/B.MOV", false},
        {"A00?.MOV", "A001.MOV", true},
        {"A00[0-4].MOV", "A005.MOV", false},
        {"A00[!5].MOV", "A001.MOV", true},
        {"**/B.MOV", "B.MOV", true},
        {"**/B.MOV", "x/y/B.MOV", true},
        {"CLIP/**", "CLIP/a/b", true},
        {"**/B.MOV", "xB.MOV", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a**b", "a/x/b", true},
        {"*", "a/b", false},
        {"?", "/", false},
        {"[/]", "/", false},
        {"[]a]", "]", true},
        {"[a-c]x", "bx", true},
        {"[c-a]x", "bx", false},
        {"[^a]", "b", true},
        {"[ab", "[ab", true},
        {"\\*.MOV", "*.MOV", true},
        {"\\*.MOV", "A.MOV", false},
        {"a\\", "a\\", true},
        {"*.MOV", "", false},
        {"", "", true},
        {"**", "", true},
        {"*a*a*b", "aaab", true},
        {"*a*a*b", "aaba", false},
    };
    // Brackets have their own edge cases in the table: a "]" right after the opening bracket is an
    // ordinary member, a reversed range such as [c-a] matches nothing, a set never matches a
    // slash, and a bracket that is not closed stands for itself. A backslash makes the next
    // character literal, and one at the very end stands for itself.
    for (const auto& c : cases)
        EXPECT_EQ(mhl::wildcard_match(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
    // The pattern names a folder, not the clip: * takes M4ROOT, the match on PRIVATE/M4ROOT/CLIP
    // is enough, and everything below is ignored.
    EXPECT_TRUE(mhl::IgnoreRules({"PRIVATE/*/CLIP"}).ignores("PRIVATE/M4ROOT/CLIP/C0001.MP4"));
    // A leading slash ties the pattern to the top of the card, so a CLIP folder further down is
    // not meant.
    EXPECT_FALSE(mhl::IgnoreRules({"/CLIP"}).ignores("PRIVATE/CLIP/C0001.MP4"));
}

// Patterns come from generations other tools wrote: the match must not
// try every way a pattern could split the name.
TEST(AscMhlIgnore, PathologicalPatternIsMatchedInStepsLinearInTheName) {
    // Six "*a" groups and a final "*b". In a name of 120 "a"s the six letters can be placed in
    // more than 3.6 billion ways, and without a "b" at the end a matcher that tries them one by
    // one has to go through them all.
    const std::string pattern = "*a*a*a*a*a*a*b";
    const mhl::Wildcard wildcard(pattern);
    // The matcher reports its work through the pointer. Counting steps instead of measuring time
    // keeps the result the same on slow and fast machines.
    std::size_t steps_120 = 0;
    EXPECT_FALSE(wildcard.matches(std::string(120, 'a'), &steps_120));
    std::size_t steps_1200 = 0;
    EXPECT_FALSE(wildcard.matches(std::string(1200, 'a'), &steps_1200));
    // At most one visit of each pattern place per character.
    EXPECT_LE(steps_120, (pattern.size() + 1) * 120);
    // The pattern has 14 characters and one more place after the last, so the bounds are 15 * 120
    // = 1800 steps and 15 * 1200 = 18000.
    EXPECT_LE(steps_1200, (pattern.size() + 1) * 1200);
    // Ten times the text may cost about ten times the steps. The factor 11 leaves room for fixed
    // work, whereas quadratic growth would be near a factor of 100.
    EXPECT_LE(steps_1200, 11 * steps_120);
    EXPECT_TRUE(wildcard.matches(std::string(120, 'a') + "b"));
    // The same pattern through the rules: it holds no slash, so it is tried on the file name alone
    // and CLIP/ does not get in the way.
    EXPECT_TRUE(mhl::IgnoreRules({pattern}).ignores("CLIP/" + std::string(120, 'a') + "b"));
    EXPECT_FALSE(mhl::IgnoreRules({pattern, "/" + pattern}).ignores(std::string(120, 'a')));
}

// What a history says of a file, from its records across generations.
TEST(AscMhlJudgement, EachFileIsJudgedByItsFirstHashAndARecordedFailureStands) {
    // One recorded hash as the table writes it. The inner vector of a case is one generation, the
    // outer one the order in which generations were made.
    struct Hash {
        const char* format;
        const char* value;
        HashAction action;
    };
    using Generation = std::vector<Hash>;
    constexpr auto O = HashAction::Original;
    constexpr auto V = HashAction::Verified;
    constexpr auto F = HashAction::Failed;
    // The reference is the first hash of the preferred format, with xxh128 ahead of the others. A
    // failure stays in force through later verifications and ends only with a new original hash of
    // the same format in a later generation: after "bb" failed, an original "cc" becomes the
    // reference, but an md5 recorded beside the failure changes nothing.
    const struct {
        // Not only a label for the trace: the loop below looks for the words "one generation" at
        // its start and then numbers the third record 2.
        const char* what;
        std::vector<Generation> generations;
        // Empty, like the value, when the file has a failure but no earlier hash that could serve
        // as reference.
        const char* format;
        const char* value;
        // The generation of the latest failure while one stands, otherwise the one that holds the
        // reference. "failed twice" therefore gives 3, and "verified after the failure" gives 2.
        int generation;            // 1 for the first
        const char* failed_value;  // nullptr: not failed
    } cases[] = {
        {"one copy", {{{"xxh128", "aa", O}}}, "xxh128", "aa", 1, nullptr},
        {"verified later",
         {{{"xxh128", "aa", O}}, {{"xxh128", "aa", V}}},
         "xxh128",
         "aa",
         1,
         nullptr},
        {"a later verified hash does not replace the first",
         {{{"xxh128", "aa", O}}, {{"xxh128", "bb", V}}},
         "xxh128",
         "aa",
         1,
         nullptr},
        {"failed", {{{"xxh64", "aa", O}}, {{"xxh64", "bb", F}}}, "xxh64", "aa", 2, "bb"},
        {"verified after the failure",
         {{{"xxh128", "aa", O}}, {{"xxh128", "bb", F}}, {{"xxh128", "bb", V}}},
         "xxh128",
         "aa",
         2,
         "bb"},
        {"failed twice",
         {{{"xxh128", "aa", O}}, {{"xxh128", "bb", F}}, {{"xxh128", "bb", F}}},
         "xxh128",
         "aa",
         3,
         "bb"},
        {"new bytes after the failure",
         {{{"xxh128", "aa", O}}, {{"xxh128", "bb", F}}, {{"xxh128", "cc", O}}},
         "xxh128",
         "cc",
         3,
         nullptr},
        {"a new format beside the failure does not supersede it",
         {{{"xxh64", "aa", O}}, {{"xxh64", "bb", F}, {"md5", "dd", O}}},
         "xxh64",
         "aa",
         2,
         "bb"},
        {"xxh128 is preferred",
         {{{"md5", "dd", O}}, {{"md5", "dd", V}, {"xxh128", "aa", O}}},
         "xxh128",
         "aa",
         2,
         nullptr},
        {"another format only", {{{"sha1", "ee", O}}}, "sha1", "ee", 1, nullptr},
        {"failed with nothing before", {{{"xxh128", "bb", F}}}, "", "", 1, "bb"},
        {"one generation listing the file twice, failed and original",
         {{{"xxh128", "aa", O}}, {{"xxh128", "bb", F}}, {{"xxh128", "cc", O}}},
         "xxh128",
         "aa",
         2,
         "bb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<History::Record> records;
        for (std::size_t g = 0; g < c.generations.size(); ++g) {
            mhl::FileHash record;
            // The same path in every record, since the records judged together all belong to one
            // file.
            record.path = "CLIP/A001C001.MOV";
            for (const Hash& hash : c.generations[g]) {
                // xxh128 has a field of its own in FileHash and the other formats share a list. A
                // table generation can thus hold only one xxh128 entry; a second would overwrite
                // the first.
                if (std::string(hash.format) == "xxh128") {
                    record.xxh128 = hash.value;
                    record.action = hash.action;
                } else {
                    record.other_hashes.push_back({hash.format, hash.value, hash.action});
                }
            }
            // The last two records of the last case come from one generation.
            const std::size_t number =
                std::string(c.what).starts_with("one generation") && g == 2 ? 2 : g + 1;
            // Records go in from the oldest generation to the newest. Where the number 2 is given
            // twice, the failed and the original hash share a generation, so the original is not
            // later than the failure and does not lift it.
            History::add_record(records, fmt::format("{:04}_A001.mhl", number), record);
        }
        const mhl::FileJudgement judgement = History::judge_records(records);
        EXPECT_EQ(judgement.reference.format, c.format);
        EXPECT_EQ(judgement.reference.value, c.value);
        EXPECT_EQ(judgement.generation, fmt::format("{:04}_A001.mhl", c.generation));
        EXPECT_EQ(judgement.failed, c.failed_value != nullptr);
        // The failed hash is compared only where a failure is expected; otherwise the check on
        // `failed` says all that is needed.
        if (c.failed_value != nullptr) {
            EXPECT_EQ(judgement.failed_hash.value, c.failed_value);
        }
    }
}

// A history brought by a drive is outside input: what it names must stay
// inside the folder, whatever a crafted chain or generation says.
TEST(AscMhlHostile, CraftedPathsInTheChainOrAGenerationAreRefusedAndNeverRead) {
    TempDir dir;
    // A well-formed generation outside the card's history, listed with its
    // true C4 id: only the place it is named by makes it wrong.
    const test::ReferenceGeneration outside_generation{"2026-12-01T10:00:00+00:00",
                                                       {{"A.MOV", 3, "xxh64", "0123456789abcdef"}}};
    const std::string outside_xml = test::reference_generation_xml(outside_generation);
    // Seen from A001/ascmhl, "../../0001_outside.mhl" leads exactly here. The file exists and
    // could be read, so a refusal cannot be mistaken for a missing file.
    test::write_file(dir / "0001_outside.mhl", outside_xml);
    // Backslashes count as separators and drive letters are recognised whichever platform runs the
    // test. "CLIP/../../secret.txt" goes down one folder and up two, ending above the card, so it
    // is refused although it starts with a harmless name.
    const struct {
        const char* chain_path;  // nullptr: a well-placed generation naming `file_path`
        const char* file_path;
        // Part of the expected message, so each path has to be refused for its own reason and not
        // merely by some other check.
        const char* reason;
    } cases[] = {
        {"ABSOLUTE", nullptr, "an absolute path"},
        {"../../0001_outside.mhl", nullptr, "climbs out"},
        {"..", nullptr, "climbs out"},
        {"C:\\0001_outside.mhl", nullptr, "drive letter"},
        {"c:0001_outside.mhl", nullptr, "drive letter"},
        {"\\\\server\\share\\0001_outside.mhl", nullptr, "an absolute path"},
        {"sub/0001_A001.mhl", nullptr, "not a file name in the ascmhl folder"},
        {nullptr, "/etc/passwd", "an absolute path"},
        {nullptr, "../secret.txt", "climbs out"},
        {nullptr, "CLIP/../../secret.txt", "climbs out"},
        {nullptr, "CLIP\\..\\..\\secret.txt", "climbs out"},
        {nullptr, "C:/Windows/win.ini", "drive letter"},
        {nullptr, "\\\\server\\share\\x", "an absolute path"},
    };
    for (const auto& c : cases) {
        const std::string label = c.chain_path != nullptr ? c.chain_path : c.file_path;
        SCOPED_TRACE(label);
        const fs::path card = dir / "A001";
        // Each case starts from an empty card, so no generation or chain of the previous case can
        // influence it.
        fs::remove_all(card);
        fs::create_directories(card / "ascmhl" / "sub");
        std::string chain_path;
        std::string c4;
        if (c.chain_path != nullptr) {
            // The absolute path depends on the temporary folder and is known only at run time, so
            // the table holds a marker that is replaced here.
            chain_path = c.chain_path == std::string("ABSOLUTE")
                             ? (dir / "0001_outside.mhl").string()
                             : c.chain_path;
            c4 = mhl::c4_id(outside_xml);
            // Makes "sub/0001_A001.mhl" a real file whose content fits its C4 id, which leaves its
            // place in a subfolder as the only ground for refusal.
            test::write_file(card / "ascmhl" / "sub" / "0001_A001.mhl", outside_xml);
        } else {
            const std::string xml = test::reference_generation_xml(
                {"2026-12-01T10:00:00+00:00", {{c.file_path, 3, "xxh64", "0123456789abcdef"}}});
            chain_path = "0001_A001_2026-12-01_100000Z.mhl";
            // The chain and the digest are correct in this branch, so the load gets as far as the
            // file paths inside the generation, where the bad one stands.
            c4 = mhl::c4_id(xml);
            test::write_file(card / "ascmhl" / chain_path, xml);
        }
        test::write_file(card / "ascmhl" / "ascmhl_chain.xml",
                         test::reference_chain_xml({{1, chain_path, c4}}));
        try {
            History::load(card);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // test, so the remaining cases still run.
            ADD_FAILURE() << "the history was read";
        } catch (const RuntimeError& e) {
            const std::string message = e.what();
            // Both parts are checked: this one says that the whole history is refused, the next
            // one why.
            EXPECT_NE(message.find("refused, nothing it names is read"), std::string::npos)
                << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
}

TEST(AscMhlHostile, ChainThatListsAGenerationTwiceOrMisnumbersOneIsAnError) {
    // The C4 ids are left empty in the table because they depend on XML that is only built in the
    // loop. A sequence number of 0 counts as having none.
    const struct {
        const char* what;
        std::vector<test::ReferenceChainEntry> chain;
        const char* message;
    } cases[] = {
        {"one number twice",
         {{1, "0001_A001_2026-12-01_100000Z.mhl", ""}, {1, "0001_A001_2026-12-02_100000Z.mhl", ""}},
         "it lists generation 1 twice"},
        {"one file twice",
         {{1, "0001_A001_2026-12-01_100000Z.mhl", ""}, {2, "0001_A001_2026-12-01_100000Z.mhl", ""}},
         "it lists 0001_A001_2026-12-01_100000Z.mhl twice"},
        {"a number the file name denies",
         {{2, "0001_A001_2026-12-01_100000Z.mhl", ""}},
         "lists 0001_A001_2026-12-01_100000Z.mhl as generation 2"},
        {"no number", {{0, "0001_A001_2026-12-01_100000Z.mhl", ""}}, "without a sequence number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path card = dir / "A001";
        fs::create_directories(card / "ascmhl");
        std::vector<test::ReferenceChainEntry> chain = c.chain;
        // With one file listed twice, the second pass overwrites the first one's content, so the
        // first entry's C4 id no longer fits. The expected message is still the one about the
        // double listing, so that check has to come before the ids are compared.
        for (std::size_t i = 0; i < chain.size(); ++i) {
            // The day is i + 1, which gives each entry different content. The format has room for
            // one digit, enough for up to nine entries.
            const std::string xml = test::reference_generation_xml(
                {fmt::format("2026-12-0{}T10:00:00+00:00", i + 1), {{"A.MOV", 3, "xxh64", "ab"}}});
            test::write_file(card / "ascmhl" / chain[i].path, xml);
            chain[i].c4 = mhl::c4_id(xml);
        }
        test::write_file(card / "ascmhl" / "ascmhl_chain.xml", test::reference_chain_xml(chain));
        try {
            History::load(card);
            ADD_FAILURE() << "the history was read";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(AscMhl, HistoryFileOverTheLimitIsRefusedAndOneAtItIsRead) {
    const fs::path generation =
        History::load(root).append(generation_of_card(COPY_TIME, HashAction::Original));
    const std::uintmax_t size = fs::file_size(generation);
    const std::uintmax_t chain_size = fs::file_size(root / "ascmhl" / "ascmhl_chain.xml");
    // The limit applies to the chain as well. Only if the chain is the smaller file does a limit
    // of size - 1 let it through, so that the refusal below is about the generation.
    ASSERT_GT(size, chain_size);
    // The limit is inclusive: a file of exactly `size` bytes is still read.
    EXPECT_EQ(History::load(root, {size}).judgements().size(), CARD.size());
    try {
        History::load(root, {size - 1});
        ADD_FAILURE() << "a generation over the limit was read";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("ASC MHL generation {} holds {} bytes, more than the {} bytes a "
                              "history file may hold: refused, not read.",
                              generation.string(), size, size - 1));
    }
    try {
        // Too small for both files. The message names the chain, which is read before the
        // generations it lists.
        History::load(root, {chain_size - 1});
        ADD_FAILURE() << "a chain over the limit was read";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("ASC MHL chain"), std::string::npos) << e.what();
    }
}

// The real limit, on a sparse file: refused from its size, before any byte
// of it is read or hashed.
TEST_F(AscMhl, GenerationLargerThanTheRealLimitIsRefusedFromItsSize) {
    History::load(root).append(generation_of_card(COPY_TIME, HashAction::Original));
    const fs::path huge = root / "ascmhl" / "0002_A001_2026-12-16_132010Z.mhl";
    test::write_file(huge, "");
    // Growing the empty file by resizing sets its size without writing the content. One byte over
    // the limit, 256 * 1024 * 1024 + 1 = 268435457, is the smallest size that has to be refused.
    fs::resize_file(huge, mhl::MAX_HISTORY_FILE_BYTES + 1);
    std::vector<test::ReferenceChainEntry> chain;
    // Loading works here because the large file is in the folder but not yet in the chain, so it
    // is not opened as a generation.
    const History before = History::load(root);
    for (const mhl::ChainEntry& entry : before.chain())
        chain.push_back({entry.sequence_number, entry.path, entry.c4});
    // The id of empty content does not fit the file. The error expected below is nevertheless
    // about the size, which shows that the size is checked before any hash is compared.
    chain.push_back({2, huge.filename().string(), mhl::c4_id("")});
    test::write_file(root / "ascmhl" / "ascmhl_chain.xml", test::reference_chain_xml(chain));
    try {
        History::load(root);
        ADD_FAILURE() << "a generation over 256 MiB was read";
    } catch (const RuntimeError& e) {
        // For the built-in limit the message says "256 MiB", while a limit passed in by the caller
        // is given in bytes.
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("ASC MHL generation {} holds 268435457 bytes, more than the 256 MiB "
                              "a history file may hold: refused, not read.",
                              huge.string()));
    }
}

TEST_F(AscMhl, GenerationThatIsALinkIsRefused) {
    const fs::path generation =
        History::load(root).append(generation_of_card(COPY_TIME, HashAction::Original));
    // The content moves unchanged and the link leads to it, so the C4 id in the chain would still
    // fit. Only the kind of file is left to object to.
    fs::rename(generation, dir / "elsewhere.mhl");
    fs::create_symlink(dir / "elsewhere.mhl", generation);
    try {
        History::load(root);
        ADD_FAILURE() << "a linked generation was read";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("is not a plain file: refused"), std::string::npos)
            << e.what();
    }
}

TEST(C4Id, HasTheStandardsShapeAndChangesWithEveryByte) {
    // Empty input, a single byte and a longer text: the length of the id must not depend on the
    // length of the input.
    for (const std::string& bytes : {std::string(), std::string("a"), std::string(100000, 'z')}) {
        const std::string id = mhl::c4_id(bytes);
        EXPECT_EQ(id.size(), mhl::C4_ID_LENGTH);
        EXPECT_TRUE(id.starts_with("c4"));
        EXPECT_EQ(id.find_first_of("0OIl", 2), std::string::npos) << id;
    }
    EXPECT_NE(mhl::c4_id("a"), mhl::c4_id("b"));
    TempDir dir;
    test::write_file(dir / "f", "some manifest");
    // Hashing a file and hashing the same bytes in memory have to agree, since the tests above
    // take ids from strings and then have the history check files against them.
    EXPECT_EQ(mhl::c4_id_of_file(dir / "f"), mhl::c4_id("some manifest"));
}

}  // namespace
}  // namespace tavrel
