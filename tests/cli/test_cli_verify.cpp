// tavrel-cli verify, run as the real program on a copied card folder with
// its ASC MHL history.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/checksum/xxh128.hpp"
#include "core/mhl/history.hpp"
#include "core/mhl/ignore_rules.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> CARD = {
    {"DCIM/100CANON/IMG_0001.JPG", std::string(70000, 'j')},
    {"PRIVATE/M4ROOT/CLIP/C0001.MP4", std::string(3 << 20, 'm')},
    {"PRIVATE/M4ROOT/CLIP/C0001M01.XML", "<NonRealTimeMeta/>"},
    {"EMPTY.TXT", ""},
};

class CliVerify : public ::testing::Test {
protected:
    CliVerify() : card(dir / "A001") {
        mhl::HashList list;
        list.creation_date = 1797340810;
        list.hostname = "wrangler-mac";
        list.tool_name = "Tavrel";
        list.tool_version = "1.0.0";
        list.ignore_patterns = mhl::transfer_ignore_patterns();
        for (const auto& [path, bytes] : CARD) {
            fs::create_directories((card / path).parent_path());
            test::write_file(card / path, bytes);
            list.hashes.push_back(mhl::FileHash{path, bytes.size(), 1797333600,
                                                checksum::xxh128_hex(bytes),
                                                mhl::HashAction::Original, 1797340810});
        }
        generation = mhl::History::load(card).append(list);
    }

    test::ProgramResult verify(const fs::path& folder) {
        return test::run_program(test::built_program("tavrel-cli"), {"verify", folder.string()},
                                 {{"HOME", dir.path().string()}});
    }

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
    EXPECT_EQ(result.out, "4 of 4 listed files match " + generation.string() + "\n");
}

TEST_F(CliVerify, ChangedMissingAndUnlistedFilesAreNamedAndExitOne) {
    // Same size, one bit different: only the checksum can tell.
    std::string clip = CARD.at("PRIVATE/M4ROOT/CLIP/C0001.MP4");
    clip[2 << 20] ^= 0x01;
    test::write_file(card / "PRIVATE/M4ROOT/CLIP/C0001.MP4", clip);
    fs::remove(card / "DCIM/100CANON/IMG_0001.JPG");
    test::write_file(card / "DCIM/100CANON/IMG_0002.JPG", "not from this card");

    const test::ProgramResult result = verify(card);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out,
              "missing: DCIM/100CANON/IMG_0001.JPG\n"
              "changed: PRIVATE/M4ROOT/CLIP/C0001.MP4 (recorded xxh128 " +
                  checksum::xxh128_hex(CARD.at("PRIVATE/M4ROOT/CLIP/C0001.MP4")) + ", now " +
                  checksum::xxh128_hex(clip) +
                  ")\n"
                  "unlisted: DCIM/100CANON/IMG_0002.JPG\n"
                  "2 of 4 listed files match " +
                  generation.string() + "\n");
}

TEST_F(CliVerify, FolderWithoutHistoryOrWithAChangedManifestFails) {
    const test::ProgramResult none = verify(dir / "elsewhere");
    EXPECT_EQ(none.exit_code, 1);
    fs::create_directories(dir / "B002");
    const test::ProgramResult empty = verify(dir / "B002");
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_NE(empty.err.find("holds no ASC MHL history"), std::string::npos) << empty.err;

    std::string text = test::read_file(generation);
    text.replace(text.find("wrangler-mac"), 12, "someone-else");
    test::write_file(generation, text);
    const test::ProgramResult changed = verify(card);
    EXPECT_EQ(changed.exit_code, 1);
    EXPECT_NE(changed.err.find("was changed after it was written"), std::string::npos)
        << changed.err;
}

}  // namespace
}  // namespace tavrel
