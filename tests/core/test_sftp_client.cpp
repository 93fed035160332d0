// Our SFTP client against OpenSSH's own sftp-server, started as a child on a
// local folder (no network, no login): files of every size arrive whole and
// in order, refusals and stalls and stops end a read as they should.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "core/sftp/client.hpp"
#include "core/ssh/ssh_errors.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace tavrel::sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the client over the pipes of a child process, in one fixture with the real sftp-server and
// in another with a scripted one. A test lists files in a CollectingSink, starts the client and
// calls read_files, which asks the sink for the next file, hands it bytes through data and closes
// the file with file_done. The sink's records are then compared with the contents written to disk.
// Its on_data hook runs in the middle of a read, and there tests ask for a stop, freeze the server
// or kill it. start comes before read_files wherever a file is read.
constexpr const char* SFTP_SERVER = "/usr/lib/openssh/sftp-server";

// The seed fixes the bytes, so a failing run can be repeated with the same content, and files made
// with different seeds can be told apart if they arrive swapped. Each byte is the low eight bits
// of one generator output.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// Collects what the client delivers, file by file.
struct CollectingSink : Receiver {
    std::vector<RemoteFile> to_read;
    std::size_t given = 0;
    std::vector<std::string> received;  // one entry per finished file
    std::vector<std::uint64_t> totals;
    // Bytes of the file not yet finished. When a read ends in an error they stay here, and the
    // misbehaving-server test checks them against the start of the next file.
    std::string current;
    std::function<void(std::size_t bytes_so_far)> on_data;

    NextFile next_file() override {
        if (given == to_read.size()) return NextFile::end();
        return {to_read[given++]};
    }
    void data(const char* bytes, std::size_t size) override {
        current.append(bytes, size);
        // The hook gets the count for the current file alone, since file_done empties the buffer.
        // It runs after the append, so the block just delivered is included.
        if (on_data) on_data(current.size());
    }
    void file_done(std::uint64_t total) override {
        received.push_back(std::move(current));
        // A moved-from string is valid but its content is unspecified, so it is cleared before the
        // next file's bytes are appended.
        current.clear();
        totals.push_back(total);
    }
};

class SftpClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(SFTP_SERVER)) GTEST_SKIP() << SFTP_SERVER << " is not installed";
    }

    // start is done before the client is returned, so tests can use the limits, the request size
    // and read_files at once. The default stop token has no source behind it and cannot ask for a
    // stop.
    std::unique_ptr<Client> start_client(ClientOptions options = {}) {
        auto child = std::make_unique<platform::ChildProcess>(
            std::vector<std::string>{SFTP_SERVER, "-e", "-l", "QUIET"},
            platform::current_environment(), 0, platform::ChildProcess::Streams::Duplex);
        auto client = std::make_unique<Client>(std::move(child), options);
        client->start(std::stop_token{});
        return client;
    }

    // Names may hold folders, as in card/f0, so the parents are made first. The path returned
    // includes dir, ready to be given to the server.
    std::string put(const std::string& name, const std::string& content) {
        const fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        test::write_file(path, content);
        return path.string();
    }

    test::TempDir dir{"tavrel-sftp-client"};
};

TEST_F(SftpClient, AsksTheServersLimitsAndSizesReadsToThem) {
    auto client = start_client();
    ASSERT_TRUE(client->server_limits().has_value());
    EXPECT_GT(client->server_limits()->max_read_length, 0u);
    // The smaller of 256 KiB and the server's own limit: a limit of 261120 gives requests of
    // 261120 bytes, a limit of 1 MiB gives 262144.
    EXPECT_EQ(client->request_size(),
              std::min<std::uint64_t>(256 * 1024, client->server_limits()->max_read_length));
    EXPECT_EQ(client->server_version().version, 3u);
}

TEST_F(SftpClient, FilesOfEverySizeArriveWholeAndInOrder) {
    auto client = start_client();
    const std::size_t r = client->request_size();
    // Sizes on both sides of one request, a whole multiple and short tails. With r at 261120 the
    // file of 3 * r + 17 bytes is 783377 long, three full reads and 17 bytes. The empty file has
    // no data but must still get its file_done.
    const std::vector<std::size_t> sizes = {
        0, 1, 255, r - 1, r, r + 1, 2 * r, 3 * r + 17, 5 * 1024 * 1024 + 3};
    CollectingSink sink;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        contents.push_back(random_bytes(sizes[i], static_cast<unsigned>(i)));
        sink.to_read.push_back({put("card/f" + std::to_string(i), contents.back()), sizes[i]});
    }
    client->read_files(sink, std::stop_token{});
    ASSERT_EQ(sink.received.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(sink.totals[i], sizes[i]) << i;
        EXPECT_TRUE(sink.received[i] == contents[i]) << "file " << i << " differs";
    }
    // The session stays usable afterwards.
    EXPECT_EQ(client->stat(sink.to_read[3].path, std::stop_token{}).size, sizes[3]);
}

TEST_F(SftpClient, ManySmallFilesWithFewRequestsAndHandles) {
    // Tight limits make opening ahead, handle reuse and the request window
    // wrap around many times.
    ClientOptions options;
    options.max_requests = 3;
    options.max_open_files = 2;
    options.request_size = 1000;
    auto client = start_client(options);
    CollectingSink sink;
    std::vector<std::string> contents;
    for (int i = 0; i < 300; ++i) {
        // Lengths climb to 3996 and wrap: i = 108 gives 3996 bytes, which takes four reads of 1000
        // with only three allowed at once, and i = 109 gives 32.
        contents.push_back(random_bytes(static_cast<std::size_t>(i * 37 % 4001), i));
        sink.to_read.push_back(
            {put("small/" + std::to_string(i), contents.back()), contents.back().size()});
    }
    client->read_files(sink, std::stop_token{});
    ASSERT_EQ(sink.received.size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(sink.received[i], contents[i]) << i;
}

TEST_F(SftpClient, ANextFileHeldBackWaitsUntilTheFilesInFlightHaveFinished) {
    auto client = start_client();
    // Answers wait once at file hold_at and gives the file when asked again, noting how many files
    // had finished by then.
    struct HoldingSink : CollectingSink {
        std::size_t hold_at = 0;
        std::size_t finished_when_given = 0;
        bool held = false;
        NextFile next_file() override {
            // Once "later" while files are in flight, then the file.
            if (given == hold_at && !held) {
                // Set before the answer goes out, so the second call for the same file falls
                // through instead of holding it back for good.
                held = true;
                return NextFile::wait();
            }
            if (given == hold_at) finished_when_given = received.size();
            return CollectingSink::next_file();
        }
    } sink;
    for (int i = 0; i < 6; ++i) {
        const std::string content = random_bytes(100000, 50 + i);
        sink.to_read.push_back({put("hold/" + std::to_string(i), content), content.size()});
    }
    // Files 0 to 3 are handed out without a wait, the fifth is held back, and the sixth follows
    // it.
    sink.hold_at = 4;
    client->read_files(sink, std::stop_token{});
    EXPECT_EQ(sink.received.size(), 6u);
    EXPECT_TRUE(sink.held);
    EXPECT_GE(sink.finished_when_given, 1u);  // asked again only after a file finished
}

TEST_F(SftpClient, FilesAreReadToTheirRealEndWhateverSizeWasListed) {
    auto client = start_client();
    const std::string grown = random_bytes(700000, 1);
    const std::string shrunk = random_bytes(1000, 2);
    CollectingSink sink;
    // The listed sizes are wrong both ways: 300000 for a file of 700000 bytes and 600000 for one
    // of 1000. Neither a cut at the listed size nor a wait for bytes that do not exist would pass.
    sink.to_read = {{put("grown", grown), 300000}, {put("shrunk", shrunk), 600000}};
    client->read_files(sink, std::stop_token{});
    ASSERT_EQ(sink.received.size(), 2u);
    EXPECT_EQ(sink.totals[0], grown.size());
    EXPECT_TRUE(sink.received[0] == grown);
    EXPECT_EQ(sink.totals[1], shrunk.size());
    EXPECT_TRUE(sink.received[1] == shrunk);
}

TEST_F(SftpClient, AMissingFileFailsAfterTheFilesBeforeItArrived) {
    auto client = start_client();
    CollectingSink sink;
    sink.to_read = {
        {put("a", "first"), 5}, {(dir / "missing").string(), 10}, {put("c", "third"), 5}};
    try {
        client->read_files(sink, std::stop_token{});
        FAIL() << "no error";
    } catch (const ssh::SftpError& e) {
        EXPECT_TRUE(e.no_such_file());
        EXPECT_NE(std::string(e.what()).find((dir / "missing").string()), std::string::npos);
    }
    // The third file exists, yet it must not be delivered: the failure in second place ends the
    // read for everything behind it.
    ASSERT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(sink.received[0], "first");
}

TEST_F(SftpClient, AStopEndsTheReadAndTheChild) {
    auto client = start_client();
    CollectingSink sink;
    sink.to_read = {{put("big", random_bytes(8 << 20, 3)), 8 << 20}};
    std::stop_source stop;
    sink.on_data = [&](std::size_t so_far) {
        // Just over 1 MiB of 8 MiB has arrived, so most of the file is still to come. The stop is
        // asked for from within the read itself; asking again on later blocks changes nothing.
        if (so_far > (1 << 20)) stop.request_stop();
    };
    try {
        client->read_files(sink, stop.get_token());
        FAIL() << "no error";
    } catch (const ssh::NetworkError& e) {
        EXPECT_EQ(e.code(), std::errc::operation_canceled);
    }
    // The test does not kill the child and the client still exists, so an exit within 5 s comes
    // from how the client ends a stopped read.
    EXPECT_TRUE(client->child().wait_for(5s).has_value());
}

TEST_F(SftpClient, AServerThatFallsSilentStallsTheRead) {
    ClientOptions options;
    options.stall_limit = 1s;
    auto client = start_client(options);
    CollectingSink sink;
    sink.to_read = {{put("big", random_bytes(8 << 20, 4)), 8 << 20}};
    const pid_t server = client->child().pid();
    sink.on_data = [&](std::size_t so_far) {
        // SIGSTOP freezes the server but leaves its pipes open, so no end of stream shows up and
        // the stall limit has to end the read. Blocks already in the pipe may still arrive and
        // repeat the signal, which does no harm.
        if (so_far > (1 << 20)) ::kill(server, SIGSTOP);
    };
    try {
        client->read_files(sink, std::stop_token{});
        FAIL() << "no error";
    } catch (const ssh::NetworkError& e) {
        EXPECT_EQ(e.code(), std::errc::timed_out);
        EXPECT_STREQ(e.what(), "No data from the capture station for 1 s.");
    }
    ::kill(server, SIGCONT);
}

TEST_F(SftpClient, AServerThatEndsClosesTheChannel) {
    auto client = start_client();
    CollectingSink sink;
    sink.to_read = {{put("big", random_bytes(8 << 20, 5)), 8 << 20}};
    sink.on_data = [&](std::size_t so_far) {
        if (so_far > (1 << 20)) client->child().kill();
    };
    // Killing the server closes its ends of the pipes. The client reports this as ChannelClosed,
    // not as a NetworkError like a stop or a stall.
    EXPECT_THROW(client->read_files(sink, std::stop_token{}), ChannelClosed);
}

// A station's server that cannot be trusted: the scripted server behind the
// same pipes. Each misbehaviour ends the read in an error of its kind,
// within the stall limit, with the data held back within the request window
// and every byte handed on in its place.
class MisbehavingServer : public ::testing::Test {
protected:
    // Stall is a NetworkError with timed_out, Closed is a ChannelClosed or a NetworkError with
    // another code, and Finished means that none of these errors was thrown.
    enum class Ends { Finished, ProtocolError, Stall, Closed };
    struct Case {
        const char* scenario;
        Ends ends;
        const char* words;  // part of the error's text
    };

    static std::unique_ptr<platform::ChildProcess> scripted_server(const char* scenario) {
        return std::make_unique<platform::ChildProcess>(
            std::vector<std::string>{test::built_program("tavrel-scripted-sftp-server").string(),
                                     scenario},
            platform::current_environment(), 0, platform::ChildProcess::Streams::Duplex);
    }

    test::TempDir dir{"tavrel-sftp-misbehaving"};
};

TEST_F(MisbehavingServer, EndsInABoundedErrorOfItsKind) {
    const std::vector<Case> cases = {
        {"honest", Ends::Finished, ""},
        {"withhold-read:3", Ends::Stall, "No data from the capture station for 1 s."},
        {"silent-reads", Ends::Stall, "No data from the capture station for 1 s."},
        {"short-eof-then-data", Ends::ProtocolError, "past its end"},
        {"longer-reply", Ends::ProtocolError, "bytes for a read of"},
        {"empty-data", Ends::ProtocolError, "0 bytes for a read of"},
        {"unknown-type:3", Ends::ProtocolError, "unknown type 150"},
        {"duplicate-reply:3", Ends::ProtocolError, "which awaits none"},
        {"unknown-id:3", Ends::ProtocolError, "which awaits none"},
        {"name-for-open", Ends::ProtocolError, "type 104"},
        {"huge-packet:2", Ends::ProtocolError, "exceeds the limit"},
        {"banner", Ends::ProtocolError, "shell printed text before the SFTP stream"},
        {"exit-at-read:3", Ends::Closed, "SSH connection closed while reading"},
    };
    // The big file is three windows long: a client that held every reply
    // behind a missing one would hold far more than one window.
    ClientOptions options;
    // Requests are at most 256 KiB by default, so 16 of them make a window of up to 4 MiB against
    // the 12 MiB of the second file.
    options.max_requests = 16;
    options.stall_limit = std::chrono::seconds(1);
    const std::vector<std::string> contents = {random_bytes(100000, 1), random_bytes(12 << 20, 2),
                                               random_bytes(5000, 3)};
    std::vector<RemoteFile> files;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const fs::path path = dir.path() / ("C" + std::to_string(i) + ".MOV");
        test::write_file(path, contents[i]);
        files.push_back({path.string(), contents[i].size()});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // Declared outside the try block, so its peak figure can still be read after an error.
        // Each case gets a new server process and client, so no case inherits a broken session.
        Client client(scripted_server(c.scenario), options);
        CollectingSink sink;
        sink.to_read = files;
        Ends ended = Ends::Finished;
        std::string what;
        try {
            // Inside the try block as well, because the banner scenario already fails in start,
            // before a file is asked for.
            client.start(std::stop_token{});
            client.read_files(sink, std::stop_token{});
        } catch (const ProtocolError& e) {
            ended = Ends::ProtocolError;
            what = e.what();
        } catch (const ssh::NetworkError& e) {
            ended = e.code() == std::errc::timed_out ? Ends::Stall : Ends::Closed;
            what = e.what();
        } catch (const ChannelClosed& e) {
            ended = Ends::Closed;
            what = e.what();
        }
        EXPECT_EQ(ended, c.ends) << what;
        EXPECT_NE(what.find(c.words), std::string::npos) << what;
        // One request beyond the window is allowed: with 16 requests of 256 KiB that is 4 MiB and
        // 256 KiB, well below the 12 MiB file.
        EXPECT_LE(client.peak_held_bytes(), client.window_bytes() + client.request_size());
        // What was handed on is the files' own bytes, whole files first.
        ASSERT_LE(sink.received.size(), contents.size());
        for (std::size_t i = 0; i < sink.received.size(); ++i)
            EXPECT_TRUE(sink.received[i] == contents[i]) << "file " << i;
        if (sink.received.size() < contents.size()) {
            const std::string& next = contents[sink.received.size()];
            // Compares as many bytes as were handed on, so a partial file passes if it is a true
            // start of the expected one; a byte out of place or bytes past the end fail.
            EXPECT_TRUE(next.compare(0, sink.current.size(), sink.current) == 0)
                << "partial file differs";
        }
        if (c.ends == Ends::Finished) {
            EXPECT_EQ(sink.received.size(), contents.size());
        }
    }
}

TEST_F(MisbehavingServer, AShellThatPrintsIsNamedWithWhereToLook) {
    Client client(scripted_server("banner"));
    try {
        client.start(std::stop_token{});
        FAIL() << "no error";
    } catch (const ssh::Error& e) {
        // An SSH-layer error: the engine fails the attempt with this line.
        EXPECT_STREQ(e.what(),
                     "The capture station's shell printed text before the SFTP stream (\"Last "
                     "login: Tue Dec 15 07:12:44 on console\"). Remove what prints from the "
                     "station user's shell start-up files (~/.bashrc, ~/.zshrc, ~/.profile and "
                     "the like), or let it print only in interactive shells.");
    }
}

}  // namespace
}  // namespace tavrel::sftp
