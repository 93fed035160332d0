/*
 * Checks the saved application state, the registry of installed profiles and the choice of
 * application directory against real files. AppStateTest points the application directory at an
 * empty temporary folder through the environment, so the functions under test need no path from
 * the caller. Its tests either install profiles made by issued() or write the state file by hand,
 * then look at the result through load_app_state, the listing or the raw file. The tests after the
 * fixture cover how the application directory and helper programs are located, and names outside
 * the ANSI code page.
 */
#include "core/config/app_state.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/platform/environment.hpp"
#include "core/platform/platform.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace tavrel;
using tavrel::test::permission_bits;
using tavrel::test::read_file;
using tavrel::test::read_lines;
using tavrel::test::ScopedEnv;
using tavrel::test::TempDir;
using tavrel::test::value_error_of;
using tavrel::test::write_file;

namespace {

using Listing = std::vector<std::pair<std::string, std::string>>;

class AppStateTest : public ::testing::Test {
protected:
    // Kept apart from sources so that a test can require this folder to be empty, or to hold only
    // the state file.
    TempDir app{"tavrel-app"};
    TempDir sources{"tavrel-sources"};
    // Reads app's path, so it must come after app. With this in place, state and profiles are kept
    // under the temporary folder.
    ScopedEnv app_env{APP_DIR_ENV, app.path().string()};
    // Exporting and importing profiles within a test have to agree on the key, so the fixture
    // fixes it for both.
    ScopedEnv key_env{PROFILE_KEY_ENV, "Test-Key-For-Profiles-025"};

    fs::path state_path() const { return app / APP_STATE_FILENAME; }

    // An issued profile file, as the operator receives it.
    fs::path issued(const std::string& name, const std::string& url = "https://r.example/",
                    json extra = json::object()) {
        json profile = {{"license_id", "LIC"},   {"profile_name", name}, {"remote_ip", "10.0.0.5"},
                        {"ssh_username", "dit"}, {"ssh_password", "pw"}, {"saas_api_url", url}};
        // extra can add a field or replace one of those above, because update overwrites keys that
        // already exist.
        profile.update(extra);
        // The counter keeps two profiles of the same name in separate files: two calls for "Studio
        // A" give "Studio A1.vesk" and "Studio A2.vesk".
        fs::path path = sources / (name + std::to_string(++_issued) + ".vesk");
        export_profile(profile, path);
        return path;
    }

    void write_state(const std::string& text) { write_file(state_path(), text); }
    // Parses the file directly, so a test sees what was saved without the defaults and conversions
    // that load_app_state applies.
    json state_on_disk() const { return json::parse(read_file(state_path())); }

private:
    int _issued = 0;
};

TEST_F(AppStateTest, WithoutStateFileEverythingIsEmpty) {
    EXPECT_EQ(load_app_state(), default_app_state());
    EXPECT_TRUE(list_installed_profiles().empty());
    EXPECT_EQ(get_local_target_folder(), "");
    // Reading must not create the file; only a save does.
    EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(AppStateTest, StateFileIsWrittenByteForByte) {
    install_profile_from_file(issued("Studio A"));
    // The expected text shows two clean-ups at once: the blanks around the folder are gone, and so
    // is the final slash of the address that issued() uses by default.
    save_local_target_folder("  /data/Café  ");
    EXPECT_EQ(read_file(state_path()),
              platform::as_text_lines("{\n"
                                      "  \"active_profile_id\": \"studio_a\",\n"
                                      "  \"local_target_folder\": \"/data/Café\",\n"
                                      "  \"saas_api_url\": \"https://r.example\",\n"
                                      "  \"profiles\": {\n"
                                      "    \"studio_a\": {\n"
                                      "      \"profile_name\": \"Studio A\"\n"
                                      "    }\n"
                                      "  }\n"
                                      "}"));
    // Comes last because GTEST_SKIP leaves the test, and the comparison of the contents should run
    // on every system.
    if (const std::string why = test::owner_only_unknowable(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_TRUE(test::is_owner_only(state_path(), 0600u)) << test::permission_bits(state_path());
}

TEST_F(AppStateTest, EmptyRegistryIsWrittenAsBracesAndWindowsGetsCarriageReturns) {
    save_app_state(default_app_state());
    EXPECT_EQ(read_file(state_path()),
              platform::as_text_lines(
                  "{\n  \"active_profile_id\": \"\",\n  \"local_target_folder\": \"\",\n"
                  "  \"saas_api_url\": \"\",\n  \"profiles\": {}\n}"));
    // The platform is passed in, so the Windows form is checked on whichever system runs the test.
    EXPECT_EQ(app_state_text(default_app_state(), platform::Platform::Windows),
              "{\r\n  \"active_profile_id\": \"\",\r\n  \"local_target_folder\": \"\",\r\n"
              "  \"saas_api_url\": \"\",\r\n  \"profiles\": {}\r\n}\r\n");
}

TEST_F(AppStateTest, LoadIsTolerant) {
    struct Case {
        const char* name;
        std::string file;
        json expected;
    };
    const json defaults = default_app_state();
    // Text that is not a JSON object gives the defaults as a whole, while a readable object is
    // repaired field by field. Null, false, 0, [] and {} become "", other values become text (5
    // gives "5", true gives "true"), and a "profiles" value that is not an object becomes an empty
    // one. The unknown key "extra" is dropped, but entries inside "profiles" stay as they are,
    // even the bare 5.
    const Case cases[] = {
        {"json_list", "[1, 2]", defaults},
        {"half_object", "{", defaults},
        {"byte_order_mark", "\xEF\xBB\xBF{\"active_profile_id\": \"a\"}", defaults},
        {"not_utf8", "{\"local_target_folder\": \"\xE9\"}", defaults},
        {"profiles_list",
         R"({"active_profile_id": "a", "profiles": ["a"]})",
         {{"active_profile_id", "a"},
          {"local_target_folder", ""},
          {"saas_api_url", ""},
          {"profiles", json::object()}}},
        {"empty_like_values",
         R"({"active_profile_id": null, "local_target_folder": false, "saas_api_url": 0})",
         defaults},
        {"more_empty_like_values",
         R"({"active_profile_id": [], "local_target_folder": {}, "saas_api_url": ""})", defaults},
        {"values_turned_into_text",
         R"({"extra": 1, "saas_api_url": " x/ ", "local_target_folder": 5, "active_profile_id": true,
             "profiles": {"b": 5, "a": {"profile_name": "A", "note": [1]}}})",
         {{"active_profile_id", "true"},
          {"local_target_folder", "5"},
          {"saas_api_url", " x/ "},
          {"profiles", {{"b", 5}, {"a", {{"profile_name", "A"}, {"note", {1}}}}}}}},
    };
    for (const Case& c : cases) {
        write_state(c.file);
        // Comparing the dumped text makes key order count: the four fields come in their fixed
        // order whatever the file had, and profile "b" stays before "a" as written.
        EXPECT_EQ(load_app_state().dump(), c.expected.dump()) << c.name;
    }
}

TEST_F(AppStateTest, ListingSkipsNonObjectsNamesByIdAndSortsByLowerCaseName) {
    write_state(
        R"({"profiles": {"b": {"profile_name": "beta"}, "five": 5, "A1": {"profile_name": "Alpha"},
                    "a2": {"profile_name": "alpha"}, "noname": {}, "Z": {"profile_name": "Éclair"}}})");
    // "five" is left out because its value is not an object, and "noname" falls back to its id.
    // "Alpha" and "alpha" are equal in lower case and A1 comes first; "Éclair" sorts behind the
    // plain letters, after "noname".
    EXPECT_EQ(list_installed_profiles(), (Listing{{"A1", "Alpha"},
                                                  {"a2", "alpha"},
                                                  {"b", "beta"},
                                                  {"noname", "noname"},
                                                  {"Z", "Éclair"}}));
    // Not listed, yet installed: making it active is allowed and then fails
    // for the missing file, with the active id already saved.
    EXPECT_EQ(value_error_of([] { set_active_profile("five"); }), "Profile 'five' was not found.");
    EXPECT_EQ(load_app_state()["active_profile_id"], "five");
}

TEST_F(AppStateTest, InstallStoresNormalisedCopyRegistersAndActivates) {
    fs::path source = issued("  Studio A ", "https://r.example///", {{"extra", "dropped"}});
    // The id is derived from the trimmed name, in lower case and with an underscore for the blank:
    // "  Studio A " gives studio_a.
    EXPECT_EQ(install_profile_from_file(source), "studio_a");

    const fs::path stored = app / "profiles" / "studio_a.vesk";
    // Importing the stored copy also shows that it is a valid profile file itself, not only a
    // record in the state.
    json profile = import_profile_file(stored);
    EXPECT_EQ(profile["profile_name"], "Studio A");
    EXPECT_FALSE(profile.contains("extra"));
    // The address has lost all three trailing slashes. As nothing was active before, the new
    // profile became the active one.
    EXPECT_EQ(state_on_disk().dump(),
              json({{"active_profile_id", "studio_a"},
                    {"local_target_folder", ""},
                    {"saas_api_url", "https://r.example"},
                    {"profiles", {{"studio_a", {{"profile_name", "Studio A"}}}}}})
                  .dump());
    if (const std::string why = test::owner_only_unknowable(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_TRUE(test::is_owner_only(stored, 0600u)) << test::permission_bits(stored);
}

TEST_F(AppStateTest, SecondInstallKeepsActiveButTakesItsUrl) {
    install_profile_from_file(issued("Studio A", "https://a.example"));
    install_profile_from_file(issued("Studio B", "https://b.example"));
    // The saved address follows the latest install, even though the active id does not change.
    // set_active_profile brings the two together again.
    json state = load_app_state();
    EXPECT_EQ(state["active_profile_id"], "studio_a");
    EXPECT_EQ(state["saas_api_url"], "https://b.example");
}

TEST_F(AppStateTest, ReinstallReplacesFileAndNameInPlace) {
    install_profile_from_file(issued("Studio A", "https://a.example"));
    install_profile_from_file(issued("Studio B"));
    set_active_profile("studio_b");
    // The double blank gives a single underscore and the "!" disappears, so this name leads to the
    // same id as "Studio A" and replaces that profile instead of adding a third.
    EXPECT_EQ(install_profile_from_file(issued("studio  a!", "https://new.example")), "studio_a");

    EXPECT_EQ(list_installed_profiles(),
              (Listing{{"studio_a", "studio  a!"}, {"studio_b", "Studio B"}}));
    json state = load_app_state();
    // The registry keeps insertion order, so a removal followed by a new entry would have moved
    // studio_a behind studio_b. That order matters when remove_profile picks the next active
    // profile.
    EXPECT_EQ(state["profiles"].begin().key(), "studio_a");
    EXPECT_EQ(state["active_profile_id"], "studio_b");
    EXPECT_EQ(load_profile("studio_a")["saas_api_url"], "https://new.example");
}

TEST_F(AppStateTest, InvalidSourceInstallsNothing) {
    write_file(sources / "broken.vesk", "not a profile\n");
    EXPECT_TRUE(value_error_of([&] {
                    install_profile_from_file(sources / "broken.vesk");
                }).starts_with("Invalid profile file: "));
    // The source is checked before anything is written: there is no state file and not even a
    // profiles folder.
    EXPECT_TRUE(fs::is_empty(app.path()));
}

TEST_F(AppStateTest, SetActiveProfile) {
    install_profile_from_file(issued("Studio A", "https://a.example"));
    install_profile_from_file(issued("Studio B", "https://b.example"));

    // An id missing from the registry is refused before any change, with a different message from
    // that of a registered profile whose file is missing.
    EXPECT_EQ(value_error_of([] { set_active_profile("studio_c"); }),
              "Profile 'studio_c' is not installed.");

    set_active_profile("studio_b");
    EXPECT_EQ(load_app_state()["active_profile_id"], "studio_b");
    set_active_profile("studio_a");
    EXPECT_EQ(load_app_state()["saas_api_url"], "https://a.example");

    // An empty id means no active profile and is accepted. The address of the last active one
    // stays in place.
    set_active_profile("");
    json state = load_app_state();
    EXPECT_EQ(state["active_profile_id"], "");
    EXPECT_EQ(state["saas_api_url"], "https://a.example");
}

TEST_F(AppStateTest, RemovingActiveProfilePromotesFirstRemaining) {
    install_profile_from_file(issued("Studio A", "https://a.example"));
    install_profile_from_file(issued("Studio B", "https://b.example/"));
    install_profile_from_file(issued("Studio C", "https://c.example"));
    // Placed by hand so that the removal below has a transfer history to delete along with the
    // profile.
    write_file(app / "transfer_history_studio_a.json", "{}");

    remove_profile("studio_a");
    json state = load_app_state();
    // The next in registry order takes over, here studio_b ahead of studio_c, and the saved
    // address changes to the one in its profile.
    EXPECT_EQ(state["active_profile_id"], "studio_b");
    EXPECT_EQ(state["saas_api_url"], "https://b.example");
    EXPECT_FALSE(fs::exists(app / "profiles" / "studio_a.vesk"));
    EXPECT_FALSE(fs::exists(app / "transfer_history_studio_a.json"));

    // Studio C stays registered but can no longer be read. It must still be promoted, with an
    // empty address rather than the one left from studio_b, and the removal must not fail.
    fs::remove(app / "profiles" / "studio_c.vesk");
    remove_profile("studio_b");
    state = load_app_state();
    EXPECT_EQ(state["active_profile_id"], "studio_c");
    EXPECT_EQ(state["saas_api_url"], "");

    remove_profile("studio_c");
    // Removing the last profile brings back the defaults, with no active id and no address.
    EXPECT_EQ(load_app_state(), default_app_state());
}

TEST_F(AppStateTest, RemovingAnotherProfileLeavesActiveAndUrl) {
    install_profile_from_file(issued("Studio A", "https://a.example"));
    install_profile_from_file(issued("Studio B", "https://b.example"));
    // Installing studio_b left its address in the state. Activating studio_a restores the other
    // one, so the check after the removal can tell whether the address was touched.
    set_active_profile("studio_a");
    remove_profile("studio_b");
    json state = load_app_state();
    EXPECT_EQ(state["active_profile_id"], "studio_a");
    EXPECT_EQ(state["saas_api_url"], "https://a.example");
    EXPECT_EQ(value_error_of([] { remove_profile("studio_b"); }),
              "Profile 'studio_b' is not installed.");
}

TEST_F(AppStateTest, RemovalThatCannotDeleteKeepsTheProfileRegistered) {
    install_profile_from_file(issued("Studio A"));
    fs::remove(app / "profiles" / "studio_a.vesk");
    // Puts a folder with something in it where the profile file was; std::filesystem::remove
    // refuses to delete a folder that is not empty.
    write_file(app / "profiles" / "studio_a.vesk" / "inside", "x");
    EXPECT_THROW(remove_profile("studio_a"), fs::filesystem_error);
    // The file is deleted before the entry is dropped, so after a failure the profile is still
    // listed and the removal can be tried again.
    EXPECT_TRUE(load_app_state()["profiles"].contains("studio_a"));
}

TEST_F(AppStateTest, HandEditedIdNeverReachesOutsideTheProfilesFolder) {
    // Joined to the profiles folder without a check, the id "../escape" would lead to exactly this
    // file.
    write_file(app / "escape.vesk", "keep me");
    write_state(R"({"profiles": {"../escape": {"profile_name": "x"}}})");
    EXPECT_EQ(value_error_of([] { load_profile("../escape"); }),
              "Profile '../escape' was not found.");
    // Removal drops the entry from the registry, so a bad id can be cleared, but deletes nothing
    // outside the folder.
    remove_profile("../escape");
    EXPECT_EQ(read_file(app / "escape.vesk"), "keep me");
    EXPECT_TRUE(load_app_state()["profiles"].empty());
}

// Both values lose the blanks around them, and the address also loses its trailing slashes.
TEST_F(AppStateTest, SavedTextsAreTrimmed) {
    save_local_target_folder("  /data/footage  ");
    save_saas_api_url(" https://r.example/// ");
    EXPECT_EQ(get_local_target_folder(), "/data/footage");
    EXPECT_EQ(load_app_state()["saas_api_url"], "https://r.example");
}

TEST_F(AppStateTest, UnparsableStateFileIsKeptBesideBeforeTheNextSave) {
    TempDir home("tavrel-home");
    ScopedEnv home_env("HOME", home.path().string());
    // Has to follow the change of HOME, because a log path found earlier would otherwise stay in
    // use.
    detail::reset_app_logging_for_tests();
    setup_app_logging(ConsoleOutput::None);

    // An earlier kept copy is already there, so the test also shows that the newer broken file
    // replaces it.
    write_file(app / "app_state.json.corrupt", "an older one");
    // Cut off in the middle of a string, as a write that stopped halfway would leave it.
    const std::string broken = "{\"profiles\": {\"studio_a\": {\"profile_name\": \"Stu";
    write_state(broken);
    EXPECT_EQ(load_app_state(), default_app_state());
    // Loading only fell back to the defaults; this save is the step that moves the broken text
    // aside and logs the warning.
    save_local_target_folder("/data");

    EXPECT_EQ(read_file(app / "app_state.json.corrupt"), broken);
    EXPECT_EQ(load_app_state()["local_target_folder"], "/data");
    bool warned = false;
    for (const std::string& line : read_lines(get_log_file_path())) {
        warned |= line.find("[WARNING] [tavrel] Application state file " + state_path().string() +
                            " could not be read as JSON; kept it as " + state_path().string() +
                            ".corrupt before saving new state.") != std::string::npos;
    }
    EXPECT_TRUE(warned);

    // A sound file is simply replaced.
    save_local_target_folder("/other");
    // The state file was valid by this save, so the kept copy must still hold the broken text and
    // not the state with "/data".
    EXPECT_EQ(read_file(app / "app_state.json.corrupt"), broken);
    // The temporary home disappears when the test ends, so logging must let go of its file there
    // first.
    detail::reset_app_logging_for_tests();
}

TEST_F(AppStateTest, SavesLeaveOnlyTheStateFileBehind) {
    for (int i = 0; i < 5; ++i) save_local_target_folder("/data/" + std::to_string(i));
    // Checks the whole folder listing, so a temporary file left by any of the five saves would
    // show up.
    EXPECT_EQ(tavrel::test::names_in(app.path()), std::vector<std::string>{"app_state.json"});
}

TEST(AppDir, EnvironmentThenPortableProgramFolderThenUserData) {
    // Absolute on the system that runs the test ("C:\\" and so on on Windows).
    const fs::path root = fs::current_path().root_path();
    const fs::path exe = root / "opt" / "tavrel" / "bin";
    const fs::path data = root / "home" / "op" / ".local" / "share";
    const fs::path srv = root / "srv" / "tavrel";
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<fs::path> exe_dir;
        bool portable;
        fs::path expected;
    };
    // choose_app_dir gets all its inputs as arguments, so each rule can be tried without changing
    // the process. An empty environment value counts as unset. The portable flag needs a known
    // program folder: in "unknown_program_folder" it is true, yet the user data folder is chosen.
    const Case cases[] = {
        {"environment_wins", platform::path_to_utf8(srv), exe, true, srv},
        {"empty_environment_is_unset", "", exe, true, exe},
        {"portable_copy", std::nullopt, exe, true, exe},
        {"installed_program", std::nullopt, exe, false, data / "Tavrel"},
        {"unknown_program_folder", std::nullopt, std::nullopt, true, data / "Tavrel"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_app_dir(c.env, c.exe_dir, c.portable, data), c.expected) << c.name;
    }
    // A relative value from the environment is resolved against the current directory.
    EXPECT_EQ(choose_app_dir("rel/dir", exe, true, data), fs::current_path() / "rel/dir");
}

// sshlib_rsh where each kind of copy keeps it: the application directory
// (the old portable layout), beside the program (a portable copy, Windows,
// the build tree) or the installed helper folder (lib/tavrel on Linux).
TEST(HelperProgram, FoundInTheApplicationDirectoryBesideTheProgramOrInstalled) {
    TempDir root("tavrel-layout");
    const fs::path app = root / "app";
    const fs::path bin = root / "prefix" / "bin";
    // Normalised because paths compare element by element, so a ".." left in the expected path
    // would differ from the same folder written plainly.
    const fs::path installed =
        (bin / fs::path(std::string(HELPER_DIR_FROM_PROGRAM))).lexically_normal();
    fs::create_directories(app);
    fs::create_directories(bin);
    fs::create_directories(installed);

    EXPECT_EQ(find_helper_program("sshlib_rsh", app, bin), std::nullopt);
    EXPECT_EQ(find_helper_program("sshlib_rsh", app, std::nullopt), std::nullopt);
    // Listed from the lowest rank to the highest. Files from earlier rounds stay, so each round
    // also shows that the new place wins: beside the program over installed, and the application
    // directory over both.
    const fs::path places[] = {installed, bin, app};
    for (const fs::path& place : places) {
        write_file(place / "sshlib_rsh", "#!/bin/sh\n");
        EXPECT_EQ(find_helper_program("sshlib_rsh", app, bin), place / "sshlib_rsh") << place;
    }
    fs::create_directories(root / "other" / "sshlib_rsh");
    EXPECT_EQ(find_helper_program("sshlib_rsh", root / "other", std::nullopt), std::nullopt)
        << "a folder of that name is no program";
}

// Unlike the log file's path, the application directory is not remembered: a new value of the
// variable takes effect at the next call.
TEST(AppDir, FollowsTheEnvironmentAtEveryCall) {
    TempDir first("tavrel-app");
    TempDir second("tavrel-app");
    {
        ScopedEnv env(APP_DIR_ENV, first.path().string());
        EXPECT_EQ(get_app_dir(), first.path());
        EXPECT_EQ(get_app_state_path(), first / "app_state.json");
    }
    ScopedEnv env(APP_DIR_ENV, second.path().string());
    EXPECT_EQ(get_profiles_dir(), second / "profiles");
}

// Card and project names are often not in the system's ANSI code page; the
// folder has to come through the environment as it was given.
TEST(AppDir, ANameOutsideTheAnsiCodePageComesThroughTheEnvironmentWhole) {
    TempDir root("tavrel-app");
    // Mixes Latin, Japanese and Greek letters, which no single-byte ANSI code page holds together.
    // The folder is never created, so the paths must come from the variable alone.
    const fs::path folder = root / platform::path_from_utf8("Kärtchen カード Ωμέγα");
    ScopedEnv env(APP_DIR_ENV, platform::path_to_utf8(folder));
    EXPECT_EQ(platform::environment_variable(APP_DIR_ENV), platform::path_to_utf8(folder));
    EXPECT_EQ(get_app_dir(), folder);
    EXPECT_EQ(get_app_state_path(), folder / "app_state.json");
}

// The SSH library opens the known-hosts file by a narrow name, which Windows
// reads in the program's ANSI code page: UTF-8 by the programs' manifest (Wine
// honours it too; without it the folder's name turns into other letters).
TEST(AppDir, ANarrowFileNameOutsideTheAnsiCodePageReachesItsFile) {
    TempDir root("tavrel-app");
    const fs::path folder = root / platform::path_from_utf8("Kärtchen カード Ωμέγα");
    // fopen creates the file but not its parent folder.
    fs::create_directories(folder);
    const fs::path file = folder / "known_hosts";
    std::FILE* out = std::fopen(platform::path_to_utf8(file).c_str(), "wb");
    ASSERT_NE(out, nullptr) << std::strerror(errno);
    std::fputs("station ssh-ed25519 AAAA\n", out);
    std::fclose(out);
    // Written through the narrow name and read back through the path, so equal text means that
    // both names reach the same file.
    EXPECT_EQ(read_file(file), "station ssh-ed25519 AAAA\n");
}

TEST(Environment, AnUnsetVariableIsNothing) {
    // std::nullopt makes sure the variable is absent, even if the surrounding environment defines
    // it. The result must be no value, not an empty string.
    ScopedEnv unset("TAVREL_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(platform::environment_variable("TAVREL_TEST_VARIABLE"), std::nullopt);
}

}  // namespace
