/*
 * Checks how a runtime configuration is put together and judged. A profile is exported and
 * installed into a temporary application folder, joined with the saved local folder into a record
 * or a typed RuntimeConfig, and then validated, profile messages first and the folder message
 * last. The folder rules run against real temporary folders and against FolderSystem descriptions
 * of other platforms, so Windows and macOS rules can be tested on any machine. The last tests
 * cover the central endpoint, whose port is fixed at its first use in a process and is therefore
 * tried out in child processes.
 */
#include "core/config/runtime_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "core/config/app_state.hpp"
#include "core/errors.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace tavrel;
using platform::Platform;
using tavrel::test::ScopedEnv;
using tavrel::test::TempDir;
using tavrel::test::value_error_of;
using tavrel::test::write_file;
using Messages = std::vector<std::string>;

namespace {

// Gives each test an empty application folder of its own and a fixed profile key, so no profile of
// the machine or of another test is seen.
class RuntimeConfigTest : public ::testing::Test {
protected:
    // Must stay ahead of app_env, which takes its path: members are initialised in the order of
    // their declaration.
    TempDir app{"tavrel-app"};
    ScopedEnv app_env{APP_DIR_ENV, app.path().string()};
    ScopedEnv key_env{PROFILE_KEY_ENV, "Test-Key-For-Profiles-025"};

    // Writes a profile file and installs it, as a user would with a file handed to them. The
    // interval given as text and the slash at the end of the URL are deliberate: the tests below
    // expect the number 3 and a URL without the slash.
    std::string install(const std::string& name) {
        json profile = {{"license_id", 77},
                        {"profile_name", name},
                        {"remote_ip", "10.0.0.5"},
                        {"ssh_username", "dit"},
                        {"ssh_password", "pw"},
                        {"check_interval_mins", "3"},
                        {"saas_api_url", "https://r.example/"}};
        export_profile(profile, app / "issued" / name);
        // export_profile was given the path without an extension; the file it wrote is found under
        // the name with ".vesk".
        return install_profile_from_file(app / "issued" / (name + ".vesk"));
    }
};

TEST_F(RuntimeConfigTest, NeedsAnActiveOrGivenProfile) {
    // Leaving the argument out and passing an empty one both mean the active profile, and none has
    // been installed here. A named profile that does not exist gets a message of its own.
    EXPECT_EQ(value_error_of([] { build_runtime_config(); }),
              "No active project profile selected.");
    EXPECT_EQ(value_error_of([] { build_runtime_config(""); }),
              "No active project profile selected.");
    EXPECT_EQ(value_error_of([] { build_runtime_config("ghost"); }),
              "Profile 'ghost' was not found.");
}

TEST_F(RuntimeConfigTest, RecordHasNineMembersInOrder) {
    // The profile installed first becomes the active one and stays so when the second is
    // installed; the record built without an argument is therefore that of Studio A.
    install("Studio A");
    install("Studio B");
    save_local_target_folder(" /data/footage ");

    json active = build_runtime_record();
    // Comparing the dumped text checks the order of the members and their types as well: 3 and "3"
    // would differ. The blanks around the saved folder are gone.
    EXPECT_EQ(active.dump(), json({{"license_id", 77},
                                   {"profile_name", "Studio A"},
                                   {"remote_ip", "10.0.0.5"},
                                   {"ssh_username", "dit"},
                                   {"ssh_password", "pw"},
                                   {"check_interval_mins", 3},
                                   {"saas_api_url", "https://r.example"},
                                   {"local_target_folder", "/data/footage"},
                                   {"_profile_id", "studio_a"}})
                                 .dump());
    // A profile that is not active can be built by its id, here the name in lower case with an
    // underscore for the blank.
    EXPECT_EQ(build_runtime_record("studio_b")["_profile_id"], "studio_b");
}

TEST_F(RuntimeConfigTest, TypedRecordHoldsTheStoredValues) {
    install("Studio A");
    save_local_target_folder(" /data/footage ");
    // The typed record holds the licence id as text, although the profile gives the number 77.
    const RuntimeConfig expected{.license_id = "77",
                                 .profile_name = "Studio A",
                                 .remote_ip = "10.0.0.5",
                                 .ssh_username = "dit",
                                 .ssh_password = "pw",
                                 .check_interval_mins = 3,
                                 .saas_api_url = "https://r.example",
                                 .local_target_folder = "/data/footage",
                                 .profile_id = "studio_a"};
    EXPECT_EQ(build_runtime_config(), expected);
    // The stored form of the typed record is the record itself, apart from a
    // licence id given as a number.
    json stored = build_runtime_record();
    stored["license_id"] = "77";
    EXPECT_EQ(runtime_record_of(expected).dump(), stored.dump());
}

TEST_F(RuntimeConfigTest, UnregisteredProfileFileCanStillBeBuilt) {
    // Written straight into the profiles folder, without the install step, so nothing has
    // registered it. The licence id and the interval are left out too, and building must still
    // succeed.
    export_profile(json{{"profile_name", "Loose"},
                        {"remote_ip", "h"},
                        {"ssh_username", "u"},
                        {"ssh_password", "p"},
                        {"saas_api_url", "http://x"}},
                   app / "profiles" / "loose");
    EXPECT_EQ(build_runtime_config("loose").profile_name, "Loose");
}

TEST_F(RuntimeConfigTest, RecordWithoutFolderNeedsOne) {
    // No folder has been saved, so building succeeds and the gap shows up only in validation. That
    // this is the sole message also shows that an installed profile passes the other checks.
    install("Studio A");
    EXPECT_EQ(validate_runtime_config(build_runtime_config()),
              Messages{"'local_target_folder' is required."});
}

TEST(ValidateRuntimeConfig, ProfileMessagesComeBeforeTheFolderMessage) {
    // Three faults at once: an empty address, an interval below 1 and a folder that is a number.
    // The number is treated like a missing folder, not turned into the text "5".
    json config = {{"profile_name", "A"},      {"remote_ip", ""},
                   {"ssh_username", "u"},      {"ssh_password", "p"},
                   {"check_interval_mins", 0}, {"saas_api_url", "http://x"},
                   {"local_target_folder", 5}};
    EXPECT_EQ(validate_runtime_config(runtime_config_from_record(config)),
              (Messages{"'remote_ip' is required.", "'check_interval_mins' must be at least 1.",
                        "'local_target_folder' is required."}));
    // Taking the member out altogether must give the same last message as the wrong type did.
    config.erase("local_target_folder");
    EXPECT_EQ(validate_runtime_config(runtime_config_from_record(config)).back(),
              "'local_target_folder' is required.");
}

TEST(ValidateRuntimeConfig, FolderProblemFollowsProfileMessages) {
    TempDir dir("tavrel-folder");
    write_file(dir / "x.txt", "x");
    // The folder here names an existing file, so its message is about the path itself and not
    // about a missing value. It still comes after the message on the password.
    json config = {{"profile_name", "A"},
                   {"remote_ip", "h"},
                   {"ssh_username", "u"},
                   {"ssh_password", ""},
                   {"check_interval_mins", 5},
                   {"saas_api_url", "http://x"},
                   {"local_target_folder", (dir / "x.txt").string()}};
    EXPECT_EQ(validate_runtime_config(runtime_config_from_record(config)),
              (Messages{"'ssh_password' is required.",
                        "Local target path is not a folder: " + (dir / "x.txt").string()}));
}

// The messages name folders as this system writes them: "\\" between the
// parts on Windows.
Messages native_separators(Messages messages) {
    // The expected messages are written with "/" throughout, so replacing each slash in them is
    // enough.
    if (platform::current_platform() == Platform::Windows) {
        for (std::string& message : messages)
            std::replace(message.begin(), message.end(), '/', '\\');
    }
    return messages;
}

// Validation against this machine's real folders.
TEST(ValidateLocalFolder, RealFolders) {
    TempDir home("tavrel-home");
    // Both variables point to the temporary home, so "~" leads there whichever of the two the
    // platform reads.
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv profile_env("USERPROFILE", home.path().string());  // Windows' home
    const std::string base = home.path().string();
    // Of the names used below, x.txt and Footage are the two that exist; the rest are missing on
    // purpose.
    write_file(home / "x.txt", "x");
    fs::create_directories(home / "Footage");

    struct Case {
        std::string folder;
        Messages expected;
    };
    // A folder may be missing as long as its parent exists: base/Footage/Day1 and base/new/ pass.
    // For ~/new/a/b the walk up ends at the home, and the message names the highest missing
    // folder, base/new, not the nearest, base/new/a. Doubled slashes, "." and a slash at the end
    // vanish from the reported path, whereas ".." stays as written. Under x.txt the walk meets a
    // file, which gives a different message.
    const Case cases[] = {
        {"   ", {"'local_target_folder' is required."}},
        {"", {"'local_target_folder' is required."}},
        {base + "/x.txt", {"Local target path is not a folder: " + base + "/x.txt"}},
        {" " + base + "/Footage ", {}},
        {base + "/Footage/Day1", {}},
        {"~/Footage/Day1", {}},
        {"~/New", {}},
        {base + "/new/", {}},
        {base + "/new/a",
         {"Cannot create local target folder '" + base + "/new/a': intermediate folder '" + base +
          "/new' does not exist."}},
        {base + "//./new//a/",
         {"Cannot create local target folder '" + base + "/new/a': intermediate folder '" + base +
          "/new' does not exist."}},
        {"~/new/a/b",
         {"Cannot create local target folder '" + base + "/new/a/b': intermediate folder '" + base +
          "/new' does not exist."}},
        {base + "/x.txt/sub/dir",
         {"Local target folder parent is not a directory: " + base + "/x.txt"}},
        {base + "/../" + home.path().filename().string() + "/a/b",
         {"Cannot create local target folder '" + base + "/../" + home.path().filename().string() +
          "/a/b': intermediate folder '" + base + "/../" + home.path().filename().string() +
          "/a' does not exist."}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validate_local_target_folder(c.folder), native_separators(c.expected))
            << c.folder;
}

TEST(ValidateLocalFolder, RelativeFolderIsWalkedUpToTheWorkingDirectory) {
    TempDir work("tavrel-cwd");
    // The working directory belongs to the whole process, so it is put back before anything is
    // compared and before the temporary folder goes away.
    fs::path before = fs::current_path();
    fs::current_path(work.path());
    Messages got = validate_local_target_folder("footage/day1");
    // A single missing name passes, because its parent is the working directory itself.
    Messages single = validate_local_target_folder("footage");
    fs::current_path(before);
    EXPECT_EQ(got, native_separators({"Cannot create local target folder 'footage/day1': "
                                      "intermediate folder 'footage' does not exist."}));
    EXPECT_EQ(single, Messages{});
}

// A machine described by its folders, for the rules of other platforms.
// Windows file names compare without regard to case.
FolderSystem fake_system(Platform p, std::string home, std::set<std::string> dirs,
                         std::set<std::string> read_only = {}, std::set<std::string> files = {},
                         std::map<std::string, std::string> users = {}) {
    // Captures the platform by value, since copies of it live on inside the returned functions.
    // The cast matters: tolower is undefined for negative char values.
    auto name_of = [p](std::string path) {
        if (p == Platform::Windows) {
            for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return path;
    };
    // Folds a whole set once, so that a lookup needs to fold just the path asked for.
    auto fold = [&](const std::set<std::string>& paths) {
        std::set<std::string> folded;
        for (const std::string& path : paths) folded.insert(name_of(path));
        return folded;
    };
    // The sets have to be folded before the functions below copy them.
    dirs = fold(dirs);
    files = fold(files);
    read_only = fold(read_only);
    // The functions hold copies of the sets and of name_of, so the description stays usable after
    // the parameters are gone. In order they look up a user's home, tell what a path is, and tell
    // whether it can be written to.
    return FolderSystem{
        p,
        std::move(home),
        [users](const std::string& name) -> std::optional<std::string> {
            // User names are compared exactly, unlike the paths on Windows.
            auto it = users.find(name);
            return it == users.end() ? std::nullopt : std::optional(it->second);
        },
        [dirs, files, name_of](const std::string& path) {
            // A path listed nowhere is missing.
            if (dirs.contains(name_of(path))) return FolderSystem::Kind::Directory;
            if (files.contains(name_of(path))) return FolderSystem::Kind::Other;
            return FolderSystem::Kind::Missing;
        },
        [read_only, name_of](const std::string& path) {
            // Whatever is not listed as read-only counts as writable.
            return !read_only.contains(name_of(path));
        },
    };
}

TEST(ValidateLocalFolder, WindowsRules) {
    // Drive C and one network share exist and drive D does not. The roots are listed with a
    // backslash at the end.
    const FolderSystem windows = fake_system(
        Platform::Windows, "C:\\Users\\op",
        {"C:\\", "C:\\Users", "C:\\Users\\op", "C:\\Users\\op\\Videos", "\\\\nas\\media\\"}, {},
        {"C:\\Users\\op\\notes.txt"});
    struct Case {
        const char* folder;
        Messages expected;
    };
    // A missing user profile on the way to the folder gets its own message, whose example puts the
    // last part, Downloads, under the home that does exist. C:\Users\newuser itself passes, since
    // just the last part is missing. "c:/users/..." is found despite its lower case, and the
    // message turns the slashes round but keeps the letters as typed. On D not even the root
    // exists, hence "no existing parent".
    const Case cases[] = {
        {"C:\\Users\\newuser\\Downloads",
         {"Local target folder 'C:\\Users\\newuser\\Downloads' cannot be created: Windows user "
          "profile 'C:\\Users\\newuser' does not exist. Choose an existing folder, for example: "
          "C:\\Users\\op\\Downloads"}},
        {"c:/users/newuser/Downloads/",
         {"Local target folder 'c:\\users\\newuser\\Downloads' cannot be created: Windows user "
          "profile 'c:\\users\\newuser' does not exist. Choose an existing folder, for example: "
          "C:\\Users\\op\\Downloads"}},
        {"C:\\Users\\newuser", {}},
        {"D:\\Footage\\Day1",
         {"Local target folder path is invalid (no existing parent): D:\\Footage\\Day1"}},
        {"C:\\Footage\\Day1",
         {"Cannot create local target folder 'C:\\Footage\\Day1': intermediate folder "
          "'C:\\Footage' does not exist."}},
        {"C:/Users//op/./Videos/", {}},
        {"~\\Videos\\Day1", {}},
        {"~/Footage/Day1",
         {"Cannot create local target folder 'C:\\Users\\op\\Footage\\Day1': intermediate folder "
          "'C:\\Users\\op\\Footage' does not exist."}},
        {"C:\\Users\\op\\notes.txt",
         {"Local target path is not a folder: C:\\Users\\op\\notes.txt"}},
        {"\\\\nas\\media\\Day1", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validate_local_target_folder(c.folder, windows), c.expected) << c.folder;
    }
}

TEST(ValidateLocalFolder, MacRules) {
    // Of the existing folders only /Users/op can be written to. The home given for bob ends in a
    // slash, which must not show up in the messages.
    const FolderSystem mac = fake_system(
        Platform::MacOS, "/Users/op", {"/", "/Users", "/Users/op", "/Users/bob", "/Volumes"},
        {"/", "/Users", "/Volumes", "/Users/bob"}, {}, {{"bob", "/Users/bob/"}});
    struct Case {
        const char* folder;
        Messages expected;
    };
    // Permission is judged before depth: /Volumes/Ext/Footage lacks two levels, yet the message is
    // about writing to /Volumes, the nearest folder that exists. /Users/op/a/b/c starts from a
    // writable folder and so gets the message on the missing one in between. The Windows message
    // about user profiles must not appear for /Users/newuser.
    const Case cases[] = {
        {"~/Footage", {}},
        {"/Volumes/Ext/Footage",
         {"Cannot create local target folder '/Volumes/Ext/Footage': no write permission on "
          "'/Volumes'."}},
        {"/Users/bob", {"Local target folder is not writable: /Users/bob"}},
        {"~bob/Footage",
         {"Cannot create local target folder '/Users/bob/Footage': no write permission on "
          "'/Users/bob'."}},
        {"/Users/op/a/b/c",
         {"Cannot create local target folder '/Users/op/a/b/c': intermediate folder '/Users/op/a' "
          "does not exist."}},
        {"/Users/newuser/Downloads",
         {"Cannot create local target folder '/Users/newuser/Downloads': no write permission on "
          "'/Users'."}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validate_local_target_folder(c.folder, mac), c.expected) << c.folder;
    }
}

TEST(ValidateLocalFolder, UnknownUserIsLeftUnexpanded) {
    // No users are known here, so "~nobody" stays as it is and is taken for a relative path. The
    // "." entry is the working directory, where the walk up ends.
    const FolderSystem linux_box = fake_system(Platform::Linux, "/home/op", {"/", "/home", "."});
    EXPECT_EQ(validate_local_target_folder("~nobody/x", linux_box),
              Messages{"Cannot create local target folder '~nobody/x': intermediate folder "
                       "'~nobody' does not exist."});
}

TEST(CentralEndpoint, PortComesFromTheEnvironmentOrFallsBack) {
    struct Case {
        std::optional<std::string> env;
        int port;
        bool warned;
    };
    // An unset and an empty variable are normal and give 5000 without a warning; text that cannot
    // be used gives 5000 with one. Blanks around the number are allowed, 1 and 65535 are the
    // outermost ports accepted, and "0000080" is refused although its digits amount to 80.
    const Case cases[] = {
        {std::nullopt, 5000, false}, {"", 5000, false},     {"8080", 8080, false},
        {" 8080 ", 8080, false},     {"1", 1, false},       {"65535", 65535, false},
        {"0", 5000, true},           {"65536", 5000, true}, {"-1", 5000, true},
        {"80.5", 5000, true},        {"http", 5000, true},  {"0000080", 5000, true},
    };
    for (const Case& c : cases) {
        PortSetting setting = parse_saas_port(c.env);
        EXPECT_EQ(setting.port, c.port) << c.env.value_or("<unset>");
        EXPECT_EQ(!setting.warning.empty(), c.warned) << c.env.value_or("<unset>");
    }
    EXPECT_EQ(parse_saas_port("http").warning,
              "TAVREL_SAAS_PORT 'http' is not a port number from 1 to 65535; using 5000.");
}

TEST(CentralEndpoint, UrlHasNoTrailingSlash) {
    EXPECT_EQ(central_url_for("127.0.0.1", 5000), "http://127.0.0.1:5000");
    EXPECT_EQ(central_url_for("reports.example", 8080), "http://reports.example:8080");
    // An IPv6 address contains colons itself, so it needs brackets to set it apart from the port.
    EXPECT_EQ(central_url_for("::1", 5000), "http://[::1]:5000");
}

// The endpoint is read once per process, so each variant runs in a child.
TEST(CentralEndpoint, ProcessReadsTheEnvironmentOnce) {
    // The parent asks for the host alone. A port already read here would be handed on to a forked
    // child, and setting the variable there would come too late.
    const std::string host = central_saas_api_host();
    // The child reports its comparison as exit code 0 or 1. _Exit leaves at once, without running
    // the exit handlers of the test program, and the empty pattern accepts whatever is written to
    // the error stream.
    EXPECT_EXIT(
        {
            test::set_env(SAAS_PORT_ENV, std::nullopt);
            std::_Exit(central_saas_api_url() == "http://" + host + ":5000" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The first use fixes the port at 8080; changing the variable to 9090 afterwards must have no
    // effect.
    EXPECT_EXIT(
        {
            test::set_env(SAAS_PORT_ENV, "8080");
            bool first = central_saas_api_url() == "http://" + host + ":8080";
            test::set_env(SAAS_PORT_ENV, "9090");
            std::_Exit(first && central_saas_api_port() == 8080 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The last argument is a regular expression matched against the child's error stream, so the
    // warning has to be printed there as well as 5000 being used. That is why the final dot is
    // escaped.
    EXPECT_EXIT(
        {
            test::set_env(SAAS_PORT_ENV, "eighty");
            std::_Exit(central_saas_api_port() == 5000 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "TAVREL_SAAS_PORT 'eighty' is not a port number from 1 to 65535; using 5000\\.");
}

}  // namespace
