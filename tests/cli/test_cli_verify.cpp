// tavrel-cli verify, run as the real program on a copied card folder with
// its ASC MHL history.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "../core/test_ascmhl_fixtures.hpp"
#include "core/checksum/xxh128.hpp"
#include "core/mhl/c4_id.hpp"
#include "core/mhl/history.hpp"
#include "core/mhl/ignore_rules.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// The "4 of 4" and "2 of 4" in the expected outputs count these entries, so adding one changes
// those texts. The sizes differ on purpose: an empty file, a few bytes, 70000 bytes and 3 MiB.
const std::map<std::string, std::string> CARD = {
    {"DCIM/100CANON/IMG_0001.JPG", std::string(70000, 'j')},
    {"PRIVATE/M4ROOT/CLIP/C0001.MP4", std::string(3 << 20, 'm')},
    {"PRIVATE/M4ROOT/CLIP/C0001M01.XML", "<NonRealTimeMeta/>"},
    {"EMPTY.TXT", ""},
};

// Each test gets a fresh folder holding the CARD files and a one-generation history written by the
// project's own mhl code. Tests then alter the files or the history and run the real program on
// the result.
class CliVerify : public ::testing::Test {
protected:
    CliVerify() : card(dir / "A001") {
        mhl::HashList list;
        list.creation_date = 1797340810;
        list.hostname = "wrangler-mac";
        list.tool_name = "Tavrel";
        list.tool_version = "1.0.0";
        // The patterns travel in the manifest, and the files matching them are the ones verify is
        // expected to pass over in silence.
        list.ignore_patterns = mhl::transfer_ignore_patterns();
        for (const auto& [path, bytes] : CARD) {
            fs::create_directories((card / path).parent_path());
            test::write_file(card / path, bytes);
            // The hash is taken from the bytes in memory, not read back from disk, so a match also
            // shows that the files were written as intended.
            list.hashes.push_back(mhl::FileHash{path,
                                                bytes.size(),
                                                1797333600,
                                                checksum::xxh128_hex(bytes),
                                                mhl::HashAction::Original,
                                                1797340810,
                                                {}});
        }
        // Has to come after the loop, since append writes the list as it stands. The returned path
        // is what the tests expect to see printed, and what one of them edits.
        generation = mhl::History::load(card).append(list);
    }

    // HOME points into the temporary folder, so settings in the real home of whoever runs the
    // tests cannot affect the result.
    test::ProgramResult verify(const fs::path& folder) {
        return test::run_program(test::built_program("tavrel-cli"), {"verify", folder.string()},
                                 {{"HOME", dir.path().string()}});
    }

    // Must stay declared before card: members are initialised in declaration order, and card is
    // built from dir.
    test::TempDir dir;
    fs::path card;
    fs::path generation;
};

TEST_F(CliVerify, UnchangedFolderMatchesAndExitsZero) {
    // What a copy leaves out is not reported either.
    test::write_file(card / ".DS_Store", "finder");
    test::write_file(card / "DCIM" / "._IMG_0001.JPG", "resource fork");
    const test::ProgramResult result = verify(card);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // The two extra files must not appear as unlisted lines, nor raise the count above the 4
    // recorded ones.
    EXPECT_EQ(result.out, "4 of 4 listed files match " + generation.string() + "\n");
}

TEST_F(CliVerify, ChangedMissingAndUnlistedFilesAreNamedAndExitOne) {
    // Same size, one bit different: only the checksum can tell.
    std::string clip = CARD.at("PRIVATE/M4ROOT/CLIP/C0001.MP4");
    // Index 2 << 20 is byte 2097152, inside the 3 MiB clip, so the length stays the same and 'm'
    // (0x6D) becomes 'l' (0x6C).
    clip[2 << 20] ^= 0x01;
    test::write_file(card / "PRIVATE/M4ROOT/CLIP/C0001.MP4", clip);
    fs::remove(card / "DCIM/100CANON/IMG_0001.JPG");
    test::write_file(card / "DCIM/100CANON/IMG_0002.JPG", "not from this card");

    const test::ProgramResult result = verify(card);
    EXPECT_EQ(result.exit_code, 1);
    // The whole text is compared, so the order of the lines matters too: missing and changed files
    // in path order, then unlisted ones, then the summary. Of 4 listed files one is missing and
    // one changed, which leaves 2. The unlisted file alters neither number, as the total counts
    // records, not files on disk.
    EXPECT_EQ(result.out,
              "missing: DCIM/100CANON/IMG_0001.JPG\n"
              "changed: PRIVATE/M4ROOT/CLIP/C0001.MP4 (recorded xxh128 " +
                  checksum::xxh128_hex(CARD.at("PRIVATE/M4ROOT/CLIP/C0001.MP4")) + " in " +
                  generation.filename().string() + ", now " + checksum::xxh128_hex(clip) +
                  ")\n"
                  "unlisted: DCIM/100CANON/IMG_0002.JPG\n"
                  "2 of 4 listed files match " +
                  generation.string() + "\n");
}

TEST_F(CliVerify, FolderWithoutHistoryOrWithAChangedManifestFails) {
    // This folder is never created, while B002 below exists but is empty. Both must fail rather
    // than report that 0 of 0 files match.
    const test::ProgramResult none = verify(dir / "elsewhere");
    EXPECT_EQ(none.exit_code, 1);
    fs::create_directories(dir / "B002");
    const test::ProgramResult empty = verify(dir / "B002");
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_NE(empty.err.find("holds no ASC MHL history"), std::string::npos) << empty.err;

    std::string text = test::read_file(generation);
    // Both names have 12 characters, so the manifest keeps its length, and the hashes of the
    // card's files are untouched. Only a check of the manifest's own content can notice the edit,
    // and it must fail the run although every listed file still matches.
    text.replace(text.find("wrangler-mac"), 12, "someone-else");
    test::write_file(generation, text);
    const test::ProgramResult changed = verify(card);
    EXPECT_EQ(changed.exit_code, 1);
    EXPECT_NE(changed.err.find("was changed after it was written"), std::string::npos)
        << changed.err;
}

// The value the format's own reference program prints for the file.
std::string reference_hash(const std::string& format, const fs::path& file) {
    // The table below has no program for C4, so this value comes from the project's own function.
    if (format == "c4") return mhl::c4_id(test::read_file(file));
    // The digit after -H picks the algorithm and does not grow with the hash width: 2 is the
    // 128-bit variant, 3 the 64-bit XXH3.
    const std::map<std::string, std::pair<std::string, std::vector<std::string>>> programs = {
        {"md5", {"md5sum", {}}},        {"sha1", {"sha1sum", {}}},
        {"xxh32", {"xxhsum", {"-H0"}}}, {"xxh64", {"xxhsum", {"-H1"}}},
        {"xxh3", {"xxhsum", {"-H3"}}},  {"xxh128", {"xxhsum", {"-H2"}}},
    };
    // An unknown format makes at() throw, which fails the test instead of running some other
    // program. The references stay valid because the map lives until the function returns.
    const auto& [program, args] = programs.at(format);
    std::vector<std::string> argv = args;
    argv.push_back(file.string());
    const test::ProgramResult result = test::run_program(program, argv);
    // An ASSERT cannot be used here, because it returns without a value and this function returns
    // a string. After a failure the code therefore carries on with whatever was printed.
    EXPECT_EQ(result.exit_code, 0) << program << ": " << result.err;
    // "<hex>  <file>", or "XXH3 (<file>) = <hex>".
    const auto equals = result.out.find(" = ");
    // For "XXH3 (f) = ab12" the match is at 8 and the newline at 15, so the value starts at 11 and
    // has 15 - 8 - 3 = 4 characters.
    if (equals != std::string::npos)
        return result.out.substr(equals + 3, result.out.find('\n') - equals - 3);
    return result.out.substr(0, result.out.find(' '));
}

// A history that another tool began, with hashes in another format than
// XXH3-128: each file is checked in its record's format.
TEST(CliVerifyOtherTools, FilesAreCheckedInTheFormatTheirRecordHolds) {
    for (const std::string format : {"md5", "sha1", "c4", "xxh32", "xxh64", "xxh3"}) {
        SCOPED_TRACE(format);
        test::TempDir dir;
        const fs::path card = dir / "A002";
        std::string clip(1536 << 10, '\0');
        // The pattern repeats every 253 bytes, which does not divide a power-of-two block size, so
        // neighbouring blocks differ and a block read twice or out of order would change the hash.
        for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>(i * 31 % 253);
        fs::create_directories(card / "CLIP");
        test::write_file(card / "CLIP/A002C001.MOV", clip);
        test::write_file(card / "EMPTY.TXT", "");
        std::string hashes;
        for (const char* path : {"CLIP/A002C001.MOV", "EMPTY.TXT"}) {
            // Hashing the file on disk needs both files written first. The empty one covers the
            // hash of no input in each format.
            std::string value = reference_hash(format, card / path);
            // Hex digits in upper case are the same value.
            if (format != "c4")
                for (char& c : value) c = static_cast<char>(std::toupper(c));
            // The format name serves as the element name, which is how the manifest tells verify
            // which algorithm to use for a record. C4 values keep their case above because upper
            // and lower case are different digits there.
            hashes += fmt::format(
                "<hash><path size=\"{}\">{}</path><{} action=\"original\" "
                "hashdate=\"2026-12-01T10:00:00Z\">{}</{}></hash>\n",
                fs::file_size(card / path), path, format, value, format);
        }
        fs::create_directories(card / "ascmhl");
        const fs::path generation = card / "ascmhl" / "0001_A002_2026-12-01_100000Z.mhl";
        const std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
            "<creatorinfo><creationdate>2026-12-01T10:00:00Z</creationdate>"
            "<hostname>dit-cart</hostname><tool version=\"3.1\">Another tool</tool>"
            "</creatorinfo>\n<processinfo><process>transfer</process></processinfo>\n"
            "<hashes>\n" +
            hashes + "</hashes>\n</hashlist>\n";
        test::write_file(generation, xml);
        // The chain holds the C4 ID of the exact manifest bytes, so it has to be built from the
        // finished xml string. Any later edit to that string would make verify reject the
        // generation as changed.
        test::write_file(
            card / "ascmhl" / "ascmhl_chain.xml",
            test::reference_chain_xml({{1, generation.filename().string(), mhl::c4_id(xml)}}));
        const auto verify = [&] {
            return test::run_program(test::built_program("tavrel-cli"), {"verify", card.string()},
                                     {{"HOME", dir.path().string()}});
        };
        const test::ProgramResult unchanged = verify();
        EXPECT_EQ(unchanged.exit_code, 0) << unchanged.out << unchanged.err;
        EXPECT_EQ(unchanged.out, "2 of 2 listed files match " + generation.string() + "\n");

        // Taken before the clip is overwritten, as the helper hashes whatever is on disk. The
        // value is in the lower case the tool prints, so the expected line below also requires
        // verify to print the recorded hash that way, though the manifest holds it in upper case.
        const std::string recorded = reference_hash(format, card / "CLIP/A002C001.MOV");
        // Byte 1048576 lies in the last third of the 1.5 MiB clip, so a check that stopped after
        // the first MiB would miss the change.
        clip[1 << 20] ^= 0x04;
        test::write_file(card / "CLIP/A002C001.MOV", clip);
        const test::ProgramResult changed = verify();
        EXPECT_EQ(changed.exit_code, 1);
        // Only the first line is compared; the summary after it is left out.
        EXPECT_EQ(changed.out.substr(0, changed.out.find('\n')),
                  fmt::format("changed: CLIP/A002C001.MOV (recorded {} {} in {}, now {})", format,
                              recorded, generation.filename().string(),
                              reference_hash(format, card / "CLIP/A002C001.MOV")));
    }
}

// After another tool's check found a changed clip, its newest generation
// holds the clip as failed with the changed bytes' hash: verify must not
// take that hash for the clip's, and says which generation failed it.
TEST(CliVerifyOtherTools, FileAnotherToolRecordedAsFailedFailsNamingTheGeneration) {
    for (const std::string format : {"xxh64", "xxh128"}) {
        SCOPED_TRACE(format);
        test::TempDir dir;
        const fs::path card = dir / "A002";
        std::string clip(1 << 20, 'c');
        fs::create_directories(card / "CLIP");
        test::write_file(card / "CLIP/A002C001.MOV", clip);
        test::write_file(card / "A002.XML", "<card/>");
        // Records are added in the order of the loop below, XML first and clip second, and the
        // indexes 0 and 1 further down rely on it.
        test::ReferenceGeneration first{"2026-12-01T10:00:00+00:00", {}};
        for (const char* path : {"A002.XML", "CLIP/A002C001.MOV"}) {
            first.records.push_back(
                {path, fs::file_size(card / path), format, reference_hash(format, card / path)});
        }
        clip[clip.size() / 2] ^= 0x01;
        test::write_file(card / "CLIP/A002C001.MOV", clip);
        // Hashed after the write, so this is the hash of what the folder now holds.
        const std::string changed = reference_hash(format, card / "CLIP/A002C001.MOV");
        test::ReferenceGeneration second = first;
        second.date = "2026-12-02T09:30:00+00:00";
        second.records[0].action = "verified";
        // The newest record now agrees with the clip on disk. A verify that compared hashes alone
        // would count it as matching, so only the "failed" action can give the right answer.
        second.records[1].value = changed;
        second.records[1].action = "failed";
        const auto names = test::write_reference_history(card, {first, second});

        const test::ProgramResult result =
            test::run_program(test::built_program("tavrel-cli"), {"verify", card.string()},
                              {{"HOME", dir.path().string()}});
        EXPECT_EQ(result.exit_code, 1) << result.err;
        // The XML file still matches and the clip does not, hence 1 of 2. names[1] is the second
        // generation, which holds the failed record.
        EXPECT_EQ(result.out,
                  fmt::format("failed: CLIP/A002C001.MOV (recorded as failed in {}, {} "
                              "{})\n1 of 2 listed files match {}\n",
                              names[1], format, changed, (card / "ascmhl" / names[1]).string()));
    }
}

// A crafted history names files outside the folder: refused with a line,
// and no hash of such a file is ever printed.
TEST(CliVerifyHostile, CraftedPathsAndOversizedGenerationsAreRefused) {
    test::TempDir dir;
    const std::string secret = "the station's password";
    test::write_file(dir / "secret.txt", secret);
    const std::string secret_hash = checksum::xxh128_hex(secret);
    const fs::path card = dir / "A003";
    const auto verify = [&] {
        return test::run_program(test::built_program("tavrel-cli"), {"verify", card.string()},
                                 {{"HOME", dir.path().string()}});
    };
    // "ABSOLUTE" stands for the full path of secret.txt, known only once the temporary folder
    // exists. The second entry leads from the card folder to that same file, so reading it would
    // succeed if it were tried.
    const struct {
        const char* path;
        const char* line;
    } cases[] = {
        {"ABSOLUTE", "an absolute path: refused, nothing it names is read."},
        {"../secret.txt", "a path that climbs out with \"..\": refused, nothing it names is read."},
        {"C:/secret.txt", "a path with a drive letter: refused, nothing it names is read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each case starts from an empty folder, so its history holds only its own generation.
        fs::remove_all(card);
        fs::create_directories(card);
        const std::string path =
            c.path == std::string("ABSOLUTE") ? (dir / "secret.txt").string() : std::string(c.path);
        // The size is the file's true size and the hash "00" is wrong. Were the file read, it
        // would be reported as changed, and that line would print its real hash.
        const auto names = test::write_reference_history(
            card, {{"2026-12-01T10:00:00+00:00", {{path, secret.size(), "xxh128", "00"}}}});
        const test::ProgramResult result = verify();
        EXPECT_EQ(result.exit_code, 1);
        // Not even a summary is expected: one refused path stops the whole run.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, fmt::format("ASC MHL generation {} names \"{}\", {}\n",
                                          (card / "ascmhl" / names[0]).string(), path, c.line));
        EXPECT_EQ(result.err.find(secret_hash), std::string::npos);
    }

    // A chain listing a file outside the ascmhl folder.
    fs::remove_all(card);
    // Starts from a well-formed history, so that the chain replaced below is the only thing wrong
    // with it.
    const auto names = test::write_reference_history(
        card, {{"2026-12-01T10:00:00+00:00", {{"A.MOV", 1, "xxh128", "00"}}}});
    const std::string outside = (dir / "secret.txt").string();
    // The C4 ID given is the right one for the outside file, so the refusal cannot come from a
    // mismatch and has to rest on the path.
    test::write_file(card / "ascmhl" / "ascmhl_chain.xml",
                     test::reference_chain_xml({{1, outside, mhl::c4_id(secret)}}));
    const test::ProgramResult chain = verify();
    EXPECT_EQ(chain.exit_code, 1);
    EXPECT_EQ(chain.err, fmt::format("ASC MHL chain {} names \"{}\", an absolute path: refused, "
                                     "nothing it names is read.\n",
                                     (card / "ascmhl" / "ascmhl_chain.xml").string(), outside));

    // A generation larger than the limit, sparse so that the test writes
    // nothing: refused from its size.
    fs::remove_all(card);
    const auto kept = test::write_reference_history(
        card, {{"2026-12-01T10:00:00+00:00", {{"A.MOV", 1, "xxh128", "00"}}}});
    // The name is spelled out and must equal the one write_reference_history gives this
    // generation, since resize_file throws when the file does not exist.
    const fs::path huge = card / "ascmhl" / "0001_A003_2026-12-01_100000Z.mhl";
    // 256 << 20 is 268435456, so the file is a single byte over the limit. The chain still holds
    // the ID of the small original, and the message expected is the one about size, so the size
    // has to be checked before the content is hashed.
    fs::resize_file(huge, (std::uintmax_t{256} << 20) + 1);
    const test::ProgramResult large = verify();
    EXPECT_EQ(large.exit_code, 1);
    EXPECT_EQ(large.err, fmt::format("ASC MHL generation {} holds 268435457 bytes, more than the "
                                     "256 MiB a history file may hold: refused, not read.\n",
                                     huge.string()));
}

// A generation the chain does not list is named and not read: its records
// cannot make a file pass or fail.
TEST_F(CliVerify, GenerationTheChainDoesNotListIsNamedAndNotRead) {
    // If these records were read, EMPTY.TXT would be reported as failed and NOT_ON_CARD.MOV as
    // missing, and the exit code would be 1.
    const std::string forged = test::reference_generation_xml(
        {"2026-12-20T10:00:00+00:00",
         {{"EMPTY.TXT", 0, "xxh128", "00", "failed"}, {"NOT_ON_CARD.MOV", 1, "xxh128", "00"}}});
    // The file carries the next number in the usual naming, but the chain is left as it was, so a
    // verify that went by file names would take this for the newest generation.
    test::write_file(card / "ascmhl" / "0002_A001_2026-12-20_100000Z.mhl", forged);
    const test::ProgramResult result = verify(card);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The stray generation is named on standard output ahead of the summary and does not fail the
    // run; the summary still refers to the generation the chain lists.
    EXPECT_EQ(result.out,
              "not in the chain, not read: 0002_A001_2026-12-20_100000Z.mhl\n"
              "4 of 4 listed files match " +
                  generation.string() + "\n");
}

}  // namespace
}  // namespace tavrel
