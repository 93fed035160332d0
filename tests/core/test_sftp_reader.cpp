// The pipelined SFTP reader against the capture-station double: every byte
// of a file arrives, in order, whatever its size and however it changed
// since it was listed; failures and aborts end a read promptly.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/ssh/sftp.hpp"
#include "core/ssh/sftp_reader.hpp"
#include "core/ssh/ssh_errors.hpp"
#include "support/station_ssh.hpp"
#include "support/test_env.hpp"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
// A 64-bit type keeps products such as 64 * MiB in 64-bit arithmetic on every platform.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

class SftpReader : public StationTest {
protected:
    // Opens the file, reads it to the end and returns its bytes. With no known_size the reader
    // gets no listed size to plan by; chunk_sizes, when given, gains one entry for each call of
    // the sink.
    static std::string read_remote(ssh::Sftp& sftp, const std::string& path,
                                   std::optional<std::uint64_t> known_size,
                                   ssh::ReaderOptions options = {},
                                   std::vector<std::size_t>* chunk_sizes = nullptr) {
        // Declared before the reader, so it is destroyed after the reader that was built on it.
        auto file = sftp.open(path);
        ssh::SftpReader reader(file, known_size, options);
        std::string data;
        const auto total = reader.read_all([&](const char* bytes, std::size_t size) {
            data.append(bytes, size);
            if (chunk_sizes) chunk_sizes->push_back(size);
        });
        // The total that read_all reports must agree with what the sink really received.
        EXPECT_EQ(total, data.size());
        return data;
    }
};

TEST_F(SftpReader, ReadsEveryByteOfFilesOfAnySize) {
    // The sizes sit on and beside round boundaries, where an off-by-one in splitting a file into
    // requests or chunks would lose or repeat bytes. Zero checks that an empty file ends at once.
    const std::uint64_t sizes[] = {
        0,           1,           64 * KiB - 1,  64 * KiB,        128 * KiB,
        1 * MiB,     1 * MiB + 1, 64 * 64 * KiB, 5 * MiB + 12345, 16 * MiB,
        16 * MiB + 1};
    StationSession s(station());
    ssh::Sftp sftp(s.session);
    for (std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string path = "/Volumes/READ/file_" + std::to_string(size) + ".bin";
        const auto local = station().create_random_file(path, size, size + 7);
        const std::string expected = read_file(local);
        // Fresh for each file, so the count below covers one read only.
        std::vector<std::size_t> chunks;
        const std::string got = read_remote(sftp, path, size, {}, &chunks);
        ASSERT_EQ(got.size(), expected.size());
        // Compared as a bool because EXPECT_EQ would print megabytes of random bytes on a
        // mismatch. The size is asserted first, to give a readable message for the likelier
        // failure.
        EXPECT_TRUE(got == expected);
        for (std::size_t c : chunks) EXPECT_LE(c, ssh::SFTP_CHUNK_BYTES);
        // This is the size divided by the chunk limit, rounded up: 0 bytes means the sink is never
        // called, and 1 byte means one call. Together with the cap above it shows that chunks are
        // filled and not handed over in needless pieces.
        EXPECT_EQ(chunks.size(), (size + ssh::SFTP_CHUNK_BYTES - 1) / ssh::SFTP_CHUNK_BYTES);
    }
    station().remove_volume("READ");
}

// The listed size may guide how the reader plans its requests, but only the server's end of file
// may end the data. A grown file must be read beyond the listed size, and a shrunk one must end
// cleanly although requests past its real end may be out already.
TEST_F(SftpReader, FileThatChangedSinceItWasListedIsReadToItsRealEnd) {
    struct Case {
        const char* name;
        std::uint64_t listed;
        std::uint64_t real;
    } cases[] = {
        {"grown", 300 * KiB, 3 * MiB + 5},
        {"listed as empty", 0, 200 * KiB},
        {"shrunk", 3 * MiB, 70 * KiB + 3},
        {"emptied", 1 * MiB, 0},
    };
    StationSession s(station());
    ssh::Sftp sftp(s.session);
    // All cases share one SFTP session, so replies left over from one file could reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/Volumes/CHANGED/") + c.name;
        const std::string expected = read_file(station().create_random_file(path, c.real, 3));
        EXPECT_TRUE(read_remote(sftp, path, c.listed) == expected);
    }
    // Nothing of those reads is left queued to confuse the next one.
    const std::string expected =
        read_file(station().create_random_file("/Volumes/CHANGED/after", 2 * MiB, 9));
    // This read also goes without a listed size, so the reader has to find the end by itself.
    EXPECT_TRUE(read_remote(sftp, "/Volumes/CHANGED/after", std::nullopt) == expected);
    station().remove_volume("CHANGED");
}

TEST_F(SftpReader, ShortRepliesAreRequestedAgain) {
    // The server caps each reply (OpenSSH at 255 KiB): larger requests come
    // back short and the reader must ask for the rest.
    StationSession s(station());
    ssh::Sftp sftp(s.session);
    const std::string path = "/Volumes/SHORT/big.bin";
    const std::string expected = read_file(station().create_random_file(path, 9 * MiB + 17, 5));
    ssh::ReaderOptions options;
    // One request asks for 1024 KiB, so a reply of 255 KiB leaves 769 KiB of it to be asked for
    // again.
    options.request_size = 1024 * KiB;
    // Both sizes are raised so that requests are too large whichever of the two the reader picks
    // for this file.
    options.small_file_request_size = 1024 * KiB;
    // With several requests out, replies to later offsets can arrive before the gap in an earlier
    // one is filled. The reader must hold them back, or the bytes would be out of order. The file
    // is larger than eight full requests, so the window also has to move on.
    options.max_in_flight = 8;
    EXPECT_TRUE(read_remote(sftp, path, 9 * MiB + 17, options) == expected);
    station().remove_volume("SHORT");
}

TEST_F(SftpReader, ManySmallFilesInOneSessionStayIntact) {
    StationSession s(station());
    ssh::Sftp sftp(s.session);
    for (int i = 0; i < 40; ++i) {
        const std::string path = "/Volumes/SMALL/DCIM/C" + std::to_string(i) + ".JPG";
        // The lengths run from 262144 down to 262105 bytes, so each file differs in size from the
        // one before and a wrongly reused size would show.
        const std::string expected =
            read_file(station().create_random_file(path, 256 * KiB - i, i));
        // Asserted so that the first damaged file ends the test, since later reads on the same
        // session would tell nothing new.
        ASSERT_TRUE(read_remote(sftp, path, 256 * KiB - i) == expected) << path;
    }
    station().remove_volume("SMALL");
}

TEST_F(SftpReader, MissingFileIsAnSftpErrorAndTheSessionGoesOn) {
    StationSession s(station());
    ssh::Sftp sftp(s.session);
    try {
        sftp.open("/Volumes/NONE/gone.MOV");
        // Records the failure and goes on, unlike FAIL, so the checks on the surviving session
        // still run.
        ADD_FAILURE() << "opened";
    } catch (const ssh::SftpError& e) {
        // The kind of failure is asked of the error and not read from its text.
        EXPECT_TRUE(e.no_such_file()) << e.status();
        EXPECT_STREQ(e.what(), "SFTP server: No such file");
    }
    station().create_file("/Volumes/NONE/here.txt", "here", 1700000000);
    // A refused open is an answer to one request, not a broken connection, so the same session
    // must still serve a stat and a read.
    const auto attributes = sftp.stat("/Volumes/NONE/here.txt");
    EXPECT_EQ(attributes.size, 4u);
    EXPECT_EQ(attributes.mtime, 1700000000);
    EXPECT_EQ(attributes.type, ssh::FileType::Regular);
    EXPECT_EQ(read_remote(sftp, "/Volumes/NONE/here.txt", std::nullopt), "here");
    station().remove_volume("NONE");
}

TEST_F(SftpReader, StationDroppingTheConnectionMidFileIsANetworkError) {
    station().create_random_file("/Volumes/KILL/long.bin", 64 * MiB, 1);
    StationSession s(station());
    ssh::Sftp sftp(s.session);
    auto file = sftp.open("/Volumes/KILL/long.bin");
    ssh::SftpReader reader(file, 64 * MiB);
    std::vector<char> chunk;
    // One delivered chunk proves that the read is under way before the station is cut off.
    ASSERT_TRUE(reader.next_chunk(chunk));
    station().kill_sessions();
    try {
        // Data received before the cut may still be handed over, so the error can come some chunks
        // later. A false return here would mean that a cut-off file passed for a complete one.
        while (reader.next_chunk(chunk)) {
        }
        ADD_FAILURE() << "read to the end";
    } catch (const ssh::NetworkError& e) {
        // Comparing with std::errc goes through the portable error condition, so the platform's
        // own number for a reset does not matter.
        EXPECT_TRUE(e.code() == std::errc::connection_reset) << e.code() << " " << e.what();
    }
    station().remove_volume("KILL");
}

TEST_F(SftpReader, AbortFromAnotherThreadReleasesABlockedReadWithinASecond) {
    station().create_random_file("/Volumes/STALL/clip.bin", 40 * MiB, 2);
    // Hands the session out of the thread that owns it. The pointer is good only while that thread
    // is still inside its read loop, since the session lives on its stack.
    std::promise<ssh::Session*> reading;
    auto reader_thread = std::async(std::launch::async, [&]() -> std::string {
        StationSession s(station());
        ssh::Sftp sftp(s.session);
        auto file = sftp.open("/Volumes/STALL/clip.bin");
        ssh::SftpReader reader(file, 40 * MiB);
        std::vector<char> chunk;
        reader.next_chunk(chunk);
        // Sent only after the first chunk, so the main thread freezes a station that is in the
        // middle of a file.
        reading.set_value(&s.session);
        try {
            while (reader.next_chunk(chunk)) {
            }
        } catch (const ssh::NetworkError& e) {
            // The text is returned, not rethrown, so the main thread can compare it with the other
            // possible ending.
            return e.what();
        }
        return "read to the end";
    });
    ssh::Session* session = reading.get_future().get();
    station().freeze_sessions();  // the station falls silent mid-file
    // Gives the reader time to use up what has already arrived and block on the silent connection.
    std::this_thread::sleep_for(500ms);
    // The clock starts after the pause, so only the time from abort to return is measured.
    const auto t0 = std::chrono::steady_clock::now();
    session->abort();
    // Five seconds bounds the wait for a reader that hangs; the limit of one second is checked
    // separately below.
    ASSERT_EQ(reader_thread.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(reader_thread.get(), "SSH connection closed");
    station().thaw_sessions();
    station().kill_sessions();
    station().remove_volume("STALL");
}

// The station falls silent mid-file (its session processes stopped).
TEST_F(SftpReader, FrozenStationMidFileTripsTheNoProgressLimitOrTheStopToken) {
    struct Case {
        const char* name;
        bool stop;  // else wait for the limit
        const char* text;
        std::errc code;
    } cases[] = {
        {"no-progress limit", false, "No data from the capture station for 2 s.",
         std::errc::timed_out},
        {"stop request", true, "SFTP read stopped", std::errc::operation_canceled},
    };
    station().create_random_file("/Volumes/FROZEN/clip.bin", 64 * MiB, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 2 s given here is the no-progress limit that the first case's message quotes.
        StationSession s(station(), 2s);
        ssh::Sftp sftp(s.session);
        auto file = sftp.open("/Volumes/FROZEN/clip.bin");
        std::stop_source source;
        ssh::SftpReader reader(file, 64 * MiB, {}, source.get_token());
        std::vector<char> chunk;
        ASSERT_TRUE(reader.next_chunk(chunk));
        station().freeze_sessions();
        // The read runs on its own thread so that this one can request the stop and put a bound on
        // the wait.
        auto reading = std::async(std::launch::async, [&]() -> std::string {
            try {
                while (reader.next_chunk(chunk)) {
                }
            } catch (const ssh::NetworkError& e) {
                EXPECT_TRUE(e.code() == c.code) << e.code();
                return e.what();
            }
            return "read to the end";
        });
        if (c.stop) {
            // Half a second is well inside the 2 s limit, so this case ends through the stop
            // request and not through the timeout.
            std::this_thread::sleep_for(500ms);
            source.request_stop();
        }
        // The outcome is stored and the station thawed before the assertion. A failed ASSERT
        // leaves the function, and the destructor of a std::async future waits for its thread,
        // which would then hang on a station that is still frozen.
        const bool returned = reading.wait_for(20s) == std::future_status::ready;
        station().thaw_sessions();
        ASSERT_TRUE(returned);
        EXPECT_EQ(reading.get(), c.text);
        station().kill_sessions();
    }
    station().remove_volume("FROZEN");
}

TEST_F(SftpReader, ReadsTheRestOfAFileFromAnOffset) {
    // A copy that resumes asks only for the bytes after those it has.
    const std::uint64_t size = 20 * MiB + 12345;
    const std::string path = "/Volumes/RESUME/CLIP/A001.MOV";
    const std::string whole = read_file(station().create_random_file(path, size, 23));
    // The offsets cover both sides of request and chunk edges and both sides of the end. In the
    // last row the offset lies beyond the listed 1 MiB, yet the bytes up to the real end are still
    // due.
    const struct {
        const char* name;
        std::uint64_t offset;
        std::optional<std::uint64_t> listed;
    } cases[] = {
        {"from the start", 0, size},
        {"one byte in", 1, size},
        {"at a request's edge", 64 * KiB, size},
        {"within the first chunk", 3 * MiB + 7, size},
        {"past the first chunk", 17 * MiB + 3, size},
        {"the last byte", size - 1, size},
        {"at the end", size, size},
        {"past the end", size + 100, size},
        {"size asked from the server", 3 * MiB + 7, std::nullopt},
        {"listed shorter than it has grown", 2 * MiB + 1, 1 * MiB},
    };
    StationSession s(station());
    ssh::Sftp sftp(s.session);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = sftp.open(path);
        ssh::SftpReader reader(file, c.listed);
        // Has to come before the first chunk is read.
        reader.start_at(c.offset);
        std::string tail;
        const auto total =
            reader.read_all([&](const char* bytes, std::size_t n) { tail.append(bytes, n); });
        // The offset is clamped because substr throws when the position lies beyond the string. At
        // the end and past it the expected tail is empty; at size - 1 it is one byte.
        const std::string expected = whole.substr(std::min(c.offset, size));
        ASSERT_EQ(tail.size(), expected.size());
        EXPECT_TRUE(tail == expected);
        // The total counts the bytes delivered from the offset on, not the size of the file.
        EXPECT_EQ(total, expected.size());
    }
    // Nothing of those reads is left queued to confuse the next one.
    EXPECT_TRUE(read_remote(sftp, path, size) == whole);

    // Moving a read that has begun would hand over a seam of two places.
    auto file = sftp.open(path);
    ssh::SftpReader reader(file, size);
    std::vector<char> chunk;
    ASSERT_TRUE(reader.next_chunk(chunk));
    // A logic_error marks a mistake by the caller, distinct from the network errors that a retry
    // might cure.
    EXPECT_THROW(reader.start_at(1 * MiB), std::logic_error);
    station().remove_volume("RESUME");
}

TEST_F(SftpReader, StopCheckEndsTheRead) {
    station().create_random_file("/Volumes/STOP/clip.bin", 40 * MiB, 4);
    StationSession s(station());
    ssh::Sftp sftp(s.session);
    auto file = sftp.open("/Volumes/STOP/clip.bin");
    bool stop = false;
    // The stop argument can be a callable as well as a stop token. It captures the flag by
    // reference, so the change made below is seen on the next call; reader and flag share one
    // thread, so a plain bool will do.
    ssh::SftpReader reader(file, 40 * MiB, {}, [&] { return stop; });
    std::vector<char> chunk;
    ASSERT_TRUE(reader.next_chunk(chunk));
    stop = true;
    // A single call must throw, even if the next chunk's data has already arrived.
    EXPECT_THROW(reader.next_chunk(chunk), ssh::NetworkError);
    station().remove_volume("STOP");
}

}  // namespace
}  // namespace tavrel::test
