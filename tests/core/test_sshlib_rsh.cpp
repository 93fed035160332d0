// sshlib_rsh, the remote shell on the engine's SSH layer: how it reads an
// ssh-style command line, and the program itself against the station double.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/ssh/remote_shell.hpp"
#include "support/run_program.hpp"
#include "support/station_double.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using ssh::parse_remote_shell_args;
using ssh::RemoteShellArgs;
using ssh::resolve_remote_shell_target;
using test::TempDir;

// Checks a remote-shell program in two steps, first its command-line logic in memory and then the
// built executable. Words go through parse_remote_shell_args, which records only what was given,
// and then through resolve_remote_shell_target, which fills the gaps from a fallback address and
// user. The fixture writes the station's password to a file, passes the settings through
// environment variables and runs the program as a child process, so those tests see only its
// output, exit status, log and known-hosts file. That folder lasts for one test, so runs within a
// test share their known hosts.
const std::string RSYNC_SERVER_COMMAND =
    "rsync --server --sender -vlogDtprze.iLsfxCIvu . /Volumes/CARD/";

std::vector<std::string> words(std::initializer_list<const char*> list) {
    // The braces pick the constructor that takes two iterators, because a pointer into the list
    // cannot itself become a std::string. Each literal is copied into a string of its own.
    return {list.begin(), list.end()};
}

TEST(RemoteShellArgs, ReadsTheCommandLinesRsyncAndSshUsers) {
    // An empty optional means that the option was absent, which the later resolution needs to
    // know. The cases cover values attached to their letter (-p2200), flags sharing one dash (-Tx)
    // and -o settings written with "=" or a space. In "op@cam" the user stays part of the host,
    // next to the separate "carol".
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> host;
        std::optional<std::string> user;
        std::optional<int> port;
        std::string command;
    } cases[] = {
        // What rsync gives its remote shell: the -e words, -l, host, command.
        {words({"-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=30", "-p", "2222",
                "-l", "wrangler", "127.0.0.1", "rsync", "--server", "--sender",
                "-vlogDtprze.iLsfxCIvu", ".", "/Volumes/CARD/"}),
         "127.0.0.1", "wrangler", 2222, RSYNC_SERVER_COMMAND},
        {words({"-p2200", "-lbob", "-Tx", "cam", "ls"}), "cam", "bob", 2200, "ls"},
        {words({"-oPort=2201", "-o", "User carol", "op@cam", "ls", "-la"}), "op@cam", "carol", 2201,
         "ls -la"},
        // Options right after the host still count; the command ends them.
        {words({"cam", "-l", "dave", "-p", "22", "ls", "-l", "x"}), "cam", "dave", 22, "ls -l x"},
        {words({"--", "cam", "-v"}), "cam", std::nullopt, std::nullopt, "-v"},
        {words({}), std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const RemoteShellArgs parsed = parse_remote_shell_args(c.args);
        // The words are joined again only to label a failure with the command line that caused it.
        const std::string given = fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(parsed.host, c.host) << given;
        EXPECT_EQ(parsed.user, c.user) << given;
        EXPECT_EQ(parsed.port, c.port) << given;
        EXPECT_EQ(parsed.command, c.command) << given;
    }
}

TEST(RemoteShellArgs, RefusesWhatSshWouldRefuse) {
    // A port must be a whole number in range: 99999 is above the highest port, 65535, and 22x is
    // refused instead of being read as 22. A final -p without a value is an error of its own.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {words({"-p"}), "Option -p needs a value"},
        {words({"-p", "99999", "cam", "ls"}), "Invalid port: 99999"},
        {words({"-p", "22x", "cam", "ls"}), "Invalid port: 22x"},
        {words({"-Z", "cam", "ls"}), "Unknown option: -Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::value_error_of([&] { parse_remote_shell_args(c.args); }), c.error);
    }
}

TEST(RemoteShellTarget, FillsInWhatRsyncLeftOutFromTheEngine) {
    // Parses and resolves in one go and folds the result into user@host:port, so that each rule
    // below fits on one line.
    const auto target = [](std::initializer_list<const char*> args, const std::string& fallback,
                           const std::string& user) {
        const auto t =
            resolve_remote_shell_target(parse_remote_shell_args(words(args)), fallback, user);
        return fmt::format("{}@{}:{}", t.user, t.host, t.port);
    };
    EXPECT_EQ(target({}, "10.0.0.5:2222", "op"), "op@10.0.0.5:2222");
    // The fallback's port applies because the host is the same; no -p was given.
    EXPECT_EQ(target({"10.0.0.5", "ls"}, "10.0.0.5:2222", "op"), "op@10.0.0.5:2222");
    EXPECT_EQ(target({"-p", "2000", "10.0.0.5", "ls"}, "10.0.0.5:2222", "op"), "op@10.0.0.5:2000");
    // For a different host the fallback's port 2222 means nothing, so the SSH default of 22 is
    // used.
    EXPECT_EQ(target({"other", "ls"}, "10.0.0.5:2222", "op"), "op@other:22");
    EXPECT_EQ(target({"bob@cam", "ls"}, "", "op"), "bob@cam:22");
    // A user given with -l wins over the one written before the @, which in turn wins over the
    // default user in the case above.
    EXPECT_EQ(target({"-l", "eve", "bob@cam", "ls"}, "", "op"), "eve@cam:22");
    // The brackets only separate an IPv6 address from its port. They are removed on both sides, so
    // the hosts match and port 2022 is taken over.
    EXPECT_EQ(target({"[fe80::1]", "ls"}, "[fe80::1]:2022", "op"), "op@fe80::1:2022");
    EXPECT_EQ(test::value_error_of([&] { target({}, "", "op"); }), "No remote host given.");
    EXPECT_EQ(test::value_error_of([&] {
                  target({"cam", "ls"}, "", "");
              }),
              "No remote user given.");
}

// ---------------------------------------------------------------------------
// The program against the station double

class SshlibRsh : public test::StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        // A skip or a fatal failure inside the base SetUp() ends only that function, so it has to
        // be checked here before the station is used.
        if (IsSkipped() || HasFatalFailure()) return;
        test::write_file(dir / "pw", station().password());
    }

    test::ProgramResult run(const std::vector<std::string>& args, std::string_view input = "",
                            test::EnvChanges changes = {}) {
        test::EnvChanges env = {
            {"TAVREL_SSH_PASSWORD_FILE", (dir / "pw").string()},
            {"TAVREL_SSH_TIMEOUT", "30"},
            {"TAVREL_SSH_DEFAULT_USER", station().user()},
            {"TAVREL_RSYNC_REMOTE_HOST", station().address()},
            {"TAVREL_SSH_KNOWN_HOSTS", (dir / "known_hosts").string()},
            {"TAVREL_LOG_FILE", (dir / "tavrel.log").string()},
        };
        // Entries in changes replace the defaults above or add to them. An empty optional stands
        // for a variable that the program must not find set.
        for (auto& [name, value] : changes) env[name] = value;
        return test::run_program(test::built_program("sshlib_rsh").string(), args, env, input);
    }

    std::vector<std::string> at_station(std::vector<std::string> command) const {
        // The port is passed as an option, so the address in the environment is not needed to find
        // it.
        std::vector<std::string> args = {"-p", std::to_string(station().port()), "127.0.0.1"};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }

    TempDir dir{"tavrel-sshlib-rsh"};
};

TEST_F(SshlibRsh, RelaysInputOutputErrorAndTheExitStatus) {
    // More than a few SSH windows, both ways.
    std::string input;
    // Lines are added until the text reaches 3 MiB, which is 3,145,728 bytes. They are numbered,
    // so a lost or swapped block changes the text where a repeated byte would hide it.
    for (int i = 0; input.size() < (3u << 20); ++i)
        input += fmt::format("line {} of the card\n", i);
    // The words are joined with spaces into one command that the remote shell splits again. The
    // inner single quotes keep the script together; without them sh -c would receive only "cat".
    const auto result = run(at_station({"sh", "-c", "'cat; echo to-err >&2; exit 7'"}), input);
    EXPECT_EQ(result.exit_code, 7) << result.err;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text, and the
    // message gives the size instead.
    EXPECT_TRUE(result.out == input) << "output of " << result.out.size() << " bytes";
    EXPECT_EQ(result.err, "to-err\n");

    const std::string log = test::read_file(dir / "tavrel.log");
    EXPECT_NE(log.find(fmt::format("[INFO] [sshlib_rsh] Connecting to {}@127.0.0.1:{} to run: sh",
                                   station().user(), station().port())),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(station().password()), std::string::npos);
}

TEST_F(SshlibRsh, HostPortAndUserComeFromTheEngineWhenRsyncNamesNone) {
    // No -p: the port of TAVREL_RSYNC_REMOTE_HOST for the same host.
    const auto result = run({"127.0.0.1", "id", "-un"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, station().user() + "\n");
}

TEST_F(SshlibRsh, WrongPasswordExitsLikeSsh) {
    test::write_file(dir / "pw", "not the password");
    const auto result = run(at_station({"true"}));
    // ssh reserves 255 for its own failures, so a caller can tell them from the status of the
    // remote command.
    EXPECT_EQ(result.exit_code, 255);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(
        result.err.rfind(fmt::format("sshlib_rsh: Permission denied (password) for {}@127.0.0.1:{}",
                                     station().user(), station().port()),
                         0),
        0u)
        << result.err;
}

TEST_F(SshlibRsh, WithoutPasswordFileOrCommandNothingIsTried) {
    auto result = run(at_station({"true"}), "", {{"TAVREL_SSH_PASSWORD_FILE", std::nullopt}});
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_EQ(result.err, "sshlib_rsh: TAVREL_SSH_PASSWORD_FILE is not set.\n");
    // Without a command the arguments end at the host. The exact comparison of the error text
    // shows that nothing else was printed.
    result = run(at_station({}));
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_EQ(result.err, "sshlib_rsh: No remote command given; sshlib_rsh runs commands only.\n");
}

TEST_F(SshlibRsh, NewStationIsRecordedAndAChangedKeyRefused) {
    // The first run has to succeed, because it creates the known-hosts file that the rest of the
    // test compares with.
    ASSERT_EQ(run(at_station({"true"})).exit_code, 0);
    const std::string recorded = test::read_file(dir / "known_hosts");
    EXPECT_NE(recorded.find(fmt::format("[127.0.0.1]:{}", station().port())), std::string::npos)
        << recorded;

    station().restart_with_new_host_key("ecdsa");
    const auto result = run(at_station({"true"}));
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_EQ(result.err.rfind("sshlib_rsh: Host key verification failed for ", 0), 0u)
        << result.err;
    // A refusal must not replace or extend the record. Otherwise the next run would accept the
    // changed key.
    EXPECT_EQ(test::read_file(dir / "known_hosts"), recorded) << "the recorded key stays";
}

}  // namespace
}  // namespace tavrel
