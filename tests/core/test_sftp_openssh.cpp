// SFTP carried by the system's OpenSSH client, against the capture-station
// double: files arrive byte for byte, the password and host keys are handled
// as on the SSH library's path, and a broken, frozen or gone station ends a
// read with the SSH layer's errors.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/sftp/openssh.hpp"
#include "core/ssh/known_host_types.hpp"
#include "core/ssh/session.hpp"
#include "core/ssh/ssh_errors.hpp"
#include "core/sync_engine/ssh_helper_files.hpp"
#include "support/run_program.hpp"
#include "support/station_ssh.hpp"
#include "support/test_env.hpp"

namespace tavrel::sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::StationTest;

// Tests SFTP through the system's ssh program, first the functions that work on text alone
// (version banners, the command line, the meaning of ssh's output), then whole sessions against
// the station double. In the sessions, connect turns a password into an environment with helper
// files and logs in, and read runs the client inside with_openssh_errors, so that failures come
// out as errors of the SSH layer. A Collector lists the files and keeps what arrives. Its
// while_reading hook fires at the first data, where tests look at processes, pause, break the
// station or ask for a stop. Tests that stop the station or change its host key resume or restart
// it at their end.
TEST(OpenSshVersion, BannersOfOpenSshAndOthers) {
    struct Case {
        const char* banner;
        std::optional<std::pair<int, int>> version;
        // Looked at only for banners that parse; the loop moves on before this check when there is
        // no version.
        bool usable;
    };
    // The limit lies between 8.3 and 8.4, the release that brought SSH_ASKPASS_REQUIRE. The 10.0
    // banner needs a major number of two digits to be read whole and compared as a number.
    const std::vector<Case> cases = {
        {"OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024", {{9, 2}}, true},
        {"OpenSSH_8.4p1, LibreSSL 2.8.3", {{8, 4}}, true},
        {"OpenSSH_8.3p1 Ubuntu-1", {{8, 3}}, false},
        {"OpenSSH_7.9p1, OpenSSL 1.1.1", {{7, 9}}, false},
        {"OpenSSH_for_Windows_9.5p1, LibreSSL 3.8.2", {{9, 5}}, true},
        {"OpenSSH_for_Windows_8.1p1, LibreSSL 3.0.2", {{8, 1}}, false},
        {"OpenSSH_10.0p2 Debian-5, OpenSSL 3.5.1", {{10, 0}}, true},
        {"Sun_SSH_1.1", std::nullopt, false},
        {"OpenSSH_x.y", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_openssh_version(c.banner);
        ASSERT_EQ(parsed.has_value(), c.version.has_value()) << c.banner;
        if (!parsed) continue;
        EXPECT_EQ(std::make_pair(parsed->major, parsed->minor), *c.version) << c.banner;
        EXPECT_EQ(honours_askpass_require(*parsed), c.usable) << c.banner;
    }
}

TEST(OpenSshCommandLine, ReadsNoUserSetUpAndPutsTheHostAfterTheOptions) {
    test::TempDir dir{"tavrel-openssh-argv"};
    // The blank and the %h in the file name matter: ssh takes several known-hosts files separated
    // by blanks and replaces %h by the host name.
    OpenSshTarget target{"station.local", 2222, "wrangler", dir / "known hosts %h"};
    const auto argv = openssh_sftp_argv(target);
    // Matches whole argument words wherever they stand; order is checked below for the last six.
    const auto has = [&](std::string_view word) {
        return std::find(argv.begin(), argv.end(), word) != argv.end();
    };
    for (const char* word :
         {"-F", "/dev/null", "-a", "-x", "-k", "ClearAllForwardings=yes", "IdentityAgent=none",
          "BatchMode=no", "ConnectTimeout=30", "ServerAliveInterval=15", "ServerAliveCountMax=3",
          "GlobalKnownHostsFile=/dev/null", "StrictHostKeyChecking=accept-new",
          "PreferredAuthentications=password,keyboard-interactive", "PubkeyAuthentication=no"}) {
        EXPECT_TRUE(has(word)) << word;
    }
    // The path is quoted against splitting and its % kept from expansion.
    EXPECT_TRUE(has("UserKnownHostsFile=\"" + (dir / "known hosts %%h").string() + "\""));
    // The -- ends the options, so the host after it cannot be read as one, and -s makes ssh take
    // the last word, sftp, as the name of a subsystem.
    const std::vector<std::string> tail = {"-l", "wrangler", "-s", "--", "station.local", "sftp"};
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), argv.end() - 6));

    // Hosts that ssh could take for an option or for a user and host, or that hold a blank or a
    // line break, must be refused while the command line is built, before anything runs.
    for (const char* host : {"-oProxyCommand=x", "a b", "user@host", "", "a\nb"}) {
        target.host = host;
        EXPECT_THROW(openssh_sftp_argv(target), std::invalid_argument) << host;
    }
}

TEST(OpenSshFailure, OneOperatorSentencePerCause) {
    OpenSshTarget target;
    target.host = "127.0.0.1";
    target.port = 2222;
    target.no_progress_limit = std::chrono::seconds(60);
    const std::string silent = "No data from the capture station for 60 s.";
    const std::string dropped = "The connection to the capture station dropped.";
    const struct {
        std::string output;
        std::errc code;
        std::string text;
    } cases[] = {
        {"Timeout, server 127.0.0.1 not responding.\r\n", std::errc::timed_out, silent},
        {"client_loop: send disconnect: Broken pipe\n", std::errc::connection_aborted, dropped},
        {"Connection closed by 127.0.0.1 port 2222\n", std::errc::connection_aborted, dropped},
        {"Connection reset by 127.0.0.1 port 2222\n", std::errc::connection_aborted, dropped},
        {"", std::errc::connection_aborted, dropped},
        // Reaching the station at all is another cause, in ssh's words.
        {"ssh: connect to host 127.0.0.1 port 2222: Connection timed out\n", std::errc::timed_out,
         "ssh: connect to host 127.0.0.1 port 2222: Connection timed out"},
    };
    for (const auto& c : cases) {
        try {
            // The content of an exception_ptr is reached by throwing it again. A type other than
            // NetworkError is recorded as a failure and the loop goes on to the next case.
            std::rethrow_exception(openssh_failure(c.output, target));
        } catch (const ssh::NetworkError& e) {
            EXPECT_EQ(e.code(), std::make_error_code(c.code)) << c.output;
            EXPECT_EQ(std::string(e.what()), c.text) << c.output;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.output << ": " << e.what();
        }
    }
}

// Collects the files a read delivers; can look around while bytes flow.
struct Collector : Receiver {
    std::vector<RemoteFile> files;
    std::size_t given = 0;
    std::vector<std::string> received;
    std::string current;
    std::function<void()> while_reading;

    NextFile next_file() override {
        if (given == files.size()) return NextFile::end();
        return {files[given++]};
    }
    void data(const char* bytes, std::size_t size) override {
        current.append(bytes, size);
        // The hook is taken out before it is called, so it runs once and later blocks find none.
        // The bytes are stored first, so they are kept whatever the hook does to the session.
        if (while_reading) std::exchange(while_reading, nullptr)();
    }
    std::vector<std::uint64_t> totals;
    void file_done(std::uint64_t total) override {
        received.push_back(std::exchange(current, {}));
        totals.push_back(total);
    }
};

// This process, `root` and the descendants of `root` (ssh and what it
// starts), each with its parent.
std::vector<std::string> process_family(pid_t root) {
    // The entry self stands for this process under /proc. The search starts at index 1 with root,
    // so other children of this process are not followed.
    std::vector<std::string> family = {"self", std::to_string(root)};
    // The list grows while it is walked, so children found now have their own children looked up
    // in a later round. An index is used because push_back may move the elements.
    for (std::size_t i = 1; i < family.size(); ++i) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string text;
            // Entries of /proc that are not processes give no such line, and a process may end
            // during the scan; both are passed over.
            if (!std::getline(stat, text)) continue;
            // pid (comm) state ppid ...; comm may hold blanks and parentheses.
            std::istringstream rest(text.substr(text.rfind(')') + 1));
            // For a line such as 4242 (ssh) S 4100 the text after the last parenthesis gives state
            // S and parent 4100.
            std::string state, parent;
            rest >> state >> parent;
            if (parent == family[i]) family.push_back(entry.path().filename().string());
        }
    }
    return family;
}

// Those of the processes whose command line or environment holds `secret`.
std::vector<std::string> processes_showing(const std::string& secret,
                                           const std::vector<std::string>& pids) {
    std::vector<std::string> found;
    for (const auto& pid : pids) {
        for (const char* part : {"cmdline", "environ"}) {
            const fs::path file = fs::path("/proc") / pid / part;
            std::ifstream in(file, std::ios::binary);
            std::stringstream text;
            // Both files separate their entries by NUL bytes, so the whole content goes into one
            // string, where find is not stopped by them.
            text << in.rdbuf();
            if (text.str().find(secret) != std::string::npos) found.push_back(file.string());
        }
    }
    return found;
}

class OpenSshSftp : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be asked for here
        // before going on.
        if (IsSkipped()) return;
        std::string why;
        if (!usable_openssh_client(&why)) GTEST_SKIP() << "no usable OpenSSH client: " << why;
    }

    void TearDown() override {
        // The fixture's own helper files go first, so anything the loop still finds was left
        // behind. If the folder does not exist, the error code takes the failure and the loop has
        // no rounds.
        helpers.remove_all();
        std::error_code none_made;
        for (const auto& entry : fs::directory_iterator(default_ssh_helper_folder(), none_made)) {
            ADD_FAILURE() << "helper file left behind: " << entry.path();
        }
    }

    OpenSshTarget target() const {
        return {station().host(), station().port(), station().user(), known_hosts.store.file()};
    }

    // The password reaches ssh through the environment that ssh_env builds, not through target(),
    // which has no field for it.
    std::unique_ptr<Client> connect(const std::string& password, ClientOptions options = {}) {
        const auto env = ssh_env(password);
        return connect_openssh_sftp(target(), env, options, std::stop_token{});
    }

    // A closed channel or a stall inside read_files comes out as an error of the SSH layer, which
    // is what the tests catch. The default stop token cannot ask for a stop.
    void read(Client& client, Collector& sink, std::stop_token stop = {}) {
        with_openssh_errors(target(), [&] { client.read_files(sink, stop); });
    }

    // Members are made in this order: the folder, then TMPDIR pointing to it, then the known hosts
    // and the helper files, which therefore start with TMPDIR already set. They are destroyed in
    // reverse.
    test::TempDir tmp{"tavrel-openssh-tmp"};
    test::ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
    test::TempKnownHosts known_hosts;
    SshHelperFiles helpers;

    std::map<std::string, std::string> ssh_env(const std::string& password) {
        return helpers.ssh_environment(password, "", platform::current_platform());
    }
};

TEST_F(OpenSshSftp, CopiesFilesOfSeveralSizesByteForByteWithThePasswordHiddenFromAll) {
    // Sizes around the read limit of 261120 bytes: up to that much fits one read, one byte more
    // needs a second. 3 MiB is 12 full reads and 12288 bytes.
    const std::vector<std::uint64_t> sizes = {0, 1, 4096, 261119, 261120, 261121, 3 << 20};
    Collector sink;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string path = "/Volumes/SIZES/f" + std::to_string(i);
        station().create_random_file(path, sizes[i], i + 1);
        sink.files.push_back({path, sizes[i]});
    }
    std::vector<std::string> family;
    std::vector<std::string> showing;
    auto client = connect(station().password());
    // Looks while ssh is running, because /proc shows nothing of a process that has gone. Set
    // after connect, since it needs the child's pid.
    sink.while_reading = [&] {
        family = process_family(client->child().pid());
        showing = processes_showing(station().password(), family);
    };
    EXPECT_EQ(client->request_size(), 261120u);  // OpenSSH's sftp-server read limit
    read(*client, sink);

    ASSERT_EQ(sink.received.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_TRUE(sink.received[i] == test::read_file(station().host_path(sink.files[i].path)))
            << sink.files[i].path;
    }
    // The list starts with self and the root, so two entries prove that the hook ran; without it,
    // showing would be empty for the wrong reason.
    EXPECT_GE(family.size(), 2u);
    EXPECT_TRUE(showing.empty()) << showing.front();
    station().remove_volume("SIZES");
}

TEST_F(OpenSshSftp, ReadsTheRestOfEachFileFromItsOffset) {
    // Copies that resume ask only for the bytes after those they have, file
    // after file on one connection.
    const std::uint64_t size = (5 << 20) + 4321;
    // With a size of 5247201 the offsets cover the start, both sides of one read of 261120 bytes,
    // the last byte, the exact end and 100 bytes past it.
    const std::vector<std::uint64_t> offsets = {0,       1,        261119, 261120,
                                                3 << 20, size - 1, size,   size + 100};
    Collector sink;
    std::vector<std::string> wholes;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::string path = "/Volumes/RESUME/CLIP/A00" + std::to_string(i) + ".MOV";
        wholes.push_back(test::read_file(station().create_random_file(path, size, 30 + i)));
        sink.files.push_back({path, size, offsets[i]});
    }
    // A file listed shorter than it has grown, read from past its listing.
    const std::string grown = "/Volumes/RESUME/CLIP/B001.MOV";
    wholes.push_back(test::read_file(station().create_random_file(grown, size, 40)));
    // Listed as 1 MiB and read from 2 MiB, with 5247201 bytes really there, so 3150049 bytes must
    // arrive.
    sink.files.push_back({grown, 1 << 20, 2 << 20});
    auto client = connect(station().password());
    read(*client, sink);

    ASSERT_EQ(sink.received.size(), sink.files.size());
    for (std::size_t i = 0; i < sink.files.size(); ++i) {
        SCOPED_TRACE(sink.files[i].path);
        const std::uint64_t offset = sink.files[i].offset;
        // substr throws for a start past the end, so the offset is capped at size. For size + 100
        // that leaves nothing to deliver.
        EXPECT_TRUE(sink.received[i] == wholes[i].substr(std::min(offset, size)));
        // The total is a position in the file, not a count of bytes delivered: offset 1 gives
        // 5247200 bytes and a total of 5247201, while offset size + 100 gives no bytes and a total
        // of 5247301.
        EXPECT_EQ(sink.totals[i], std::max(offset, size));
    }
    station().remove_volume("RESUME");
}

TEST_F(OpenSshSftp, TimeTheReceiverSpendsIsNoSilenceOfTheStation) {
    const std::string path = "/Volumes/SLOWDISK/A001.MOV";
    station().create_random_file(path, 4 << 20, 3);
    Collector sink;
    sink.files = {{path, 4 << 20}};
    // A local disk that holds the first bytes longer than the station may
    // stay silent.
    sink.while_reading = [] { std::this_thread::sleep_for(1500ms); };
    ClientOptions options;
    // Shorter than the 1.5 s pause in the hook, so a clock that ran during the receiver's work
    // would end the read as a stall.
    options.stall_limit = 1s;
    auto client = connect(station().password(), options);
    EXPECT_NO_THROW(read(*client, sink));
    ASSERT_EQ(sink.received.size(), 1u);
    EXPECT_TRUE(sink.received[0] == test::read_file(station().host_path(path)));
    station().remove_volume("SLOWDISK");
}

TEST_F(OpenSshSftp, TheAskpassProgramOfWindowsBuildsLogsInAsTheScriptDoes) {
    auto env = ssh_env(station().password());
    const auto program = test::built_program("tavrel-askpass");
    env["SSH_ASKPASS"] = program.string();
    auto client = connect_openssh_sftp(target(), env, {}, std::stop_token{});
    EXPECT_EQ(client->realpath("/Volumes", std::stop_token{}), "/Volumes");

    env["SSH_ASKPASS"] = program.string();
    // Without the password file the same program has nothing to answer with and the login must
    // fail, which shows that the first login got its password from there.
    env.erase("TAVREL_SSH_PASSWORD_FILE");
    EXPECT_THROW(connect_openssh_sftp(target(), env, {}, std::stop_token{}),
                 ssh::AuthenticationError);
}

TEST_F(OpenSshSftp, WrongPasswordIsAnAuthenticationError) {
    EXPECT_THROW(connect("not " + station().password()), ssh::AuthenticationError);
}

TEST_F(OpenSshSftp, KnownHostsAreSharedWithTheSshLibrary) {
    // OpenSSH records a new station; the SSH library accepts that record ...
    connect(station().password());
    const auto recorded = test::read_file(known_hosts.store.file());
    EXPECT_NE(recorded.find(fmt::format("[127.0.0.1]:{} ssh-ed25519 ", station().port())),
              std::string::npos)
        << recorded;
    {
        ssh::Session session(known_hosts.store);
        EXPECT_NO_THROW(session.connect(test::connect_options(station())));
    }
    // ... and OpenSSH accepts what the SSH library recorded.
    test::TempKnownHosts other;
    {
        ssh::Session session(other.store);
        session.connect(test::connect_options(station()));
    }
    OpenSshTarget by_library = target();
    by_library.known_hosts = other.store.file();
    const auto before = test::read_file(other.store.file());
    EXPECT_NO_THROW(
        connect_openssh_sftp(by_library, ssh_env(station().password()), {}, std::stop_token{}));
    // With accept-new, ssh would add a line for a host it does not know, so an unchanged file
    // shows that the library's record was recognised.
    EXPECT_EQ(test::read_file(other.store.file()), before);
}

TEST_F(OpenSshSftp, AChangedHostKeyOfAnyTypeIsRefusedAsTheSshLibraryRefusesIt) {
    connect(station().password());
    // The first round replaces the key by another of the recorded type. The second offers a type
    // with no record for this host, which must count as a changed key and not as a new station.
    for (const char* key_type : {"ed25519", "ecdsa"}) {
        SCOPED_TRACE(key_type);
        station().restart_with_new_host_key(key_type);
        try {
            connect(station().password());
            ADD_FAILURE() << "a changed host key was accepted";
        } catch (const ssh::HostKeyError& e) {
            EXPECT_EQ(std::string(e.what()),
                      ssh::host_key_changed_text("127.0.0.1", station().port(),
                                                 known_hosts.store.file()));
        }
    }
    station().restart_with_new_host_key();
}

TEST_F(OpenSshSftp, AGoneStationIsANetworkError) {
    station().stop_hard();
    try {
        connect(station().password());
        // Non-fatal, unlike FAIL, which would return from the test before the station is resumed
        // below.
        ADD_FAILURE() << "connected to a stopped station";
    } catch (const ssh::NetworkError& e) {
        EXPECT_EQ(e.code(), std::errc::connection_refused) << e.what();
    }
    station().resume();
}

// The name becomes the last part of the test's name, where GoogleTest takes only letters, digits
// and underscores. fault runs at the first data, repair after the read has ended.
struct MidFileFault {
    const char* name;
    std::function<void(test::StationDouble&)> fault;
    std::function<void(test::StationDouble&)> repair;
    std::errc expected;
};

class OpenSshSftpFaults : public OpenSshSftp, public ::testing::WithParamInterface<MidFileFault> {};

TEST_P(OpenSshSftpFaults, EndTheReadWithANetworkError) {
    station().create_random_file("/Volumes/FAULT/big.MOV", 64 << 20, 9);
    Collector sink;
    sink.files = {{"/Volumes/FAULT/big.MOV", 64 << 20}};
    sink.while_reading = [&] { GetParam().fault(station()); };
    ClientOptions options;
    options.stall_limit = 3s;
    auto client = connect(station().password(), options);
    try {
        read(*client, sink);
        ADD_FAILURE() << "the read survived";
    } catch (const ssh::NetworkError& e) {
        EXPECT_EQ(e.code(), GetParam().expected) << e.what();
    }
    GetParam().repair(station());
    station().remove_volume("FAULT");
}

// Killed sessions close the connection, which is reported as a drop. Frozen ones leave it open but
// silent, so the stall limit of 3 s ends the read with timed_out.
INSTANTIATE_TEST_SUITE_P(
    MidFile, OpenSshSftpFaults,
    ::testing::Values(MidFileFault{"SessionsKilled", [](auto& s) { s.kill_sessions(); },
                                   [](auto&) {}, std::errc::connection_aborted},
                      MidFileFault{"StationFrozen", [](auto& s) { s.freeze_sessions(); },
                                   [](auto& s) { s.thaw_sessions(); }, std::errc::timed_out}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenSshSftp, AStopEndsTheReadAtOnce) {
    station().create_random_file("/Volumes/STOP/big.MOV", 64 << 20, 10);
    Collector sink;
    sink.files = {{"/Volumes/STOP/big.MOV", 64 << 20}};
    std::stop_source stop;
    sink.while_reading = [&] { stop.request_stop(); };
    auto client = connect(station().password());
    try {
        read(*client, sink, stop.get_token());
        ADD_FAILURE() << "the read survived";
    } catch (const ssh::NetworkError& e) {
        // A stop keeps its own code on the way through with_openssh_errors, so callers can tell it
        // from a dropped or silent station.
        EXPECT_EQ(e.code(), std::errc::operation_canceled) << e.what();
    }
    station().remove_volume("STOP");
}

}  // namespace
}  // namespace tavrel::sftp
