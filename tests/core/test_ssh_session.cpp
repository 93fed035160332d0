// Tavrel's SSH layer against the capture-station double: login, host keys,
// remote commands, time-outs and aborts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "core/app_logger.hpp"
#include "core/ssh/channel.hpp"
#include "core/ssh/library.hpp"
#include "core/ssh/sftp.hpp"
#include "core/ssh/ssh_errors.hpp"
#include "core/ssh/watchdog.hpp"
#include "support/silent_listener.hpp"
#include "support/station_ssh.hpp"
#include "support/test_env.hpp"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs an SSH client session against a live station double and checks how each attempt ends: with
// a result, a login or host-key error, or a network error carrying a particular std::errc. A test
// builds a session on a known-hosts store, connects it with options taken from the station, then
// runs a command, opens a channel or uses SFTP over it. Where a call is meant to block, it often
// runs through std::async while the test's own thread aborts, stops or freezes, and a bounded wait
// turns a hang into a failure. Freezing and command delays act on the station rather than on one
// session, so a test that sets them also undoes them.
class SshSession : public StationTest {};

TEST_F(SshSession, LogsInWithThePasswordAndPrefersAesGcm) {
    TempKnownHosts known_hosts;
    ssh::Session session(known_hosts.store);
    auto options = connect_options(station());
    // The ull suffix matters: 2 to the power of 40 is 1,099,511,627,776, which does not fit a
    // 32-bit int. The limit has to be in the options before connect() reads them.
    options.rekey_data_limit = 1ull << 40;  // as transfers ask
    session.connect(options);
    EXPECT_TRUE(session.is_connected());
    EXPECT_EQ(session.cipher(), "aes128-gcm@openssh.com");
    EXPECT_EQ(ssh::run_command(session, "echo ok").out, "ok\n");
}

TEST_F(SshSession, WrongPasswordIsAnAuthenticationError) {
    TempKnownHosts known_hosts;
    ssh::Session session(known_hosts.store);
    auto options = connect_options(station());
    // Putting text in front of the real password makes it wrong whatever the station's password
    // is, while host, port and user stay right, so the login is the only step that can fail.
    options.password = "not " + options.password;
    EXPECT_THROW(session.connect(options), ssh::AuthenticationError);
}

TEST_F(SshSession, FirstConnectionRecordsTheHostKeyInOpenSshFormat) {
    TempKnownHosts known_hosts;
    {
        ssh::Session session(known_hosts.store);
        session.connect(connect_options(station()));
    }
    const std::string key = station().host_public_key();  // "type base64 comment"
    // Cutting at the last space drops the comment, since "type base64 comment" becomes "type
    // base64", and the stored line is not expected to repeat the station's comment.
    const std::string type_and_key = key.substr(0, key.rfind(' '));
    const std::string stored = read_file(known_hosts.store.file());
    // OpenSSH writes a host as [host]:port when the port is not 22, so the brackets and the port
    // are part of the name that a later connection looks up.
    EXPECT_NE(stored.find("[127.0.0.1]:" + std::to_string(station().port()) + " " + type_and_key),
              std::string::npos)
        << stored;
    // A second session on the same store must find the recorded key. The file is then compared in
    // full, so a duplicate line or a rewritten entry would fail the test as well.
    ssh::Session again(known_hosts.store);
    EXPECT_NO_THROW(again.connect(connect_options(station())));
    EXPECT_EQ(read_file(known_hosts.store.file()), stored);
}

TEST_F(SshSession, ChangedHostKeyOfAnyTypeIsRefusedNamingTheHost) {
    TempKnownHosts known_hosts;
    {
        // This first connection fills the store. Both rounds below are judged against the key it
        // recorded, so it has to come before the first restart.
        ssh::Session session(known_hosts.store);
        session.connect(connect_options(station()));
    }
    // Two key types are tried because a host that shows a key of a type not yet on record could be
    // mistaken for a new host. Both rounds must end in HostKeyError, whichever type the first
    // connection recorded.
    for (const char* key_type : {"ed25519", "ecdsa"}) {
        SCOPED_TRACE(key_type);
        station().restart_with_new_host_key(key_type);
        ssh::Session session(known_hosts.store);
        try {
            session.connect(connect_options(station()));
            ADD_FAILURE() << "a changed host key was accepted";
        } catch (const ssh::HostKeyError& e) {
            EXPECT_NE(std::string(e.what()).find("host key for 127.0.0.1 "), std::string::npos)
                << e.what();
        }
    }
    station().restart_with_new_host_key();
}

TEST_F(SshSession, UnreachableStationsAreNetworkErrors) {
    SilentListener silent;  // taken, so that closing it frees a port nobody uses
    // The probe is destroyed when the lambda returns, which leaves its port without a listener,
    // and a connection there is refused. The other listener is still open while the probe picks
    // its port, so the two cases cannot end up on the same one.
    const int unused_port = [] {
        SilentListener probe;
        return probe.port();
    }();
    // Each case pairs the error code that callers branch on with a piece of the text that people
    // read. The .invalid top-level domain is reserved and does not resolve, so the last case needs
    // no particular network.
    struct Case {
        const char* name;
        std::string host;
        int port;
        std::errc code;
        const char* text;
    } cases[] = {
        {"refused", "127.0.0.1", unused_port, std::errc::connection_refused, "Connection refused"},
        {"no greeting", "127.0.0.1", silent.port(), std::errc::timed_out, "Timeout"},
        {"unknown name", "no-such-station.invalid", 22, std::errc::host_unreachable,
         "Could not resolve host name no-such-station.invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempKnownHosts known_hosts;
        ssh::Session session(known_hosts.store);
        auto options = connect_options(station());
        options.host = c.host;
        options.port = c.port;
        // The listener accepts no conversation, so only this limit ends the "no greeting" case.
        // The refused port and the unknown name fail by themselves.
        options.connect_timeout = 1s;
        try {
            session.connect(options);
            ADD_FAILURE() << "connected";
        } catch (const ssh::NetworkError& e) {
            // Comparing an error_code with a std::errc goes through the portable error condition,
            // so the platform's own error number does not have to be spelled out.
            EXPECT_TRUE(e.code() == c.code) << e.code() << " " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

TEST_F(SshSession, AbortEndsAConnectThatWaitsForTheGreeting) {
    SilentListener silent;
    auto attempt = std::async(std::launch::async, [&] {
        TempKnownHosts known_hosts;
        ssh::Session session(known_hosts.store);
        auto options = connect_options(station());
        options.port = silent.port();
        // connect() blocks the thread that calls it, so the abort has to come from another one.
        // The 300 ms give connect() time to get as far as waiting for the greeting.
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            session.abort();
        });
        const auto t0 = Clock::now();
        // A value-initialised errc is zero and stands for "no network error", so a connect() that
        // simply returned would fail the comparison with connection_aborted below.
        std::errc code{};
        try {
            session.connect(options);
        } catch (const ssh::NetworkError& e) {
            code = static_cast<std::errc>(e.code().value());
        }
        // The stopper uses the session by reference and must be joined before the session goes out
        // of scope. A std::thread destroyed while still joinable would also terminate the program.
        stopper.join();
        EXPECT_EQ(code, std::errc::connection_aborted);
        return Clock::now() - t0;
    });
    // The outer limit of 10 s catches a connect() that ignores the abort. The measured time
    // includes the 300 ms before the abort, which leaves about 1.7 s of the 2 s for connect() to
    // give up.
    ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
    EXPECT_LT(attempt.get(), 2s);
}

TEST_F(SshSession, CommandOutputsFarLargerThanTheWindowBothComplete) {
    StationSession s(station());
    // Standard error first: a reader that waited on standard output alone
    // would stall once the error stream had filled the channel's window.
    const auto r = ssh::run_command(
        s.session,
        "head -c 6000000 /dev/zero | tr '\\0' e >&2; head -c 9000000 /dev/zero | tr '\\0' o; "
        "head -c 3000000 /dev/zero | tr '\\0' E >&2; exit 3");
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, std::string(9000000, 'o'));
    // The two bursts on standard error are separated by 9,000,000 bytes of standard output, yet
    // must come back joined and in order. Comparing whole strings also catches lost, doubled or
    // misrouted bytes that a length check could miss.
    EXPECT_EQ(r.err, std::string(6000000, 'e') + std::string(3000000, 'E'));
}

TEST_F(SshSession, CommandsReportOutputsAndExitStatus) {
    // The cases cover empty output, a status without output, both streams at once, a failing
    // program and text without a final newline, which must come back without one being added.
    struct Case {
        const char* command;
        const char* out;
        const char* err;
        int exit_status;
    } cases[] = {
        {"true", "", "", 0},
        {"exit 7", "", "", 7},
        {"echo out; echo err >&2", "out\n", "err\n", 0},
        {"ls -1 /no/such/folder 2>/dev/null", "", "", 2},
        {"printf 'a\\nb'", "a\nb", "", 0},
    };
    // One session serves all the cases, so a command that ends with a non-zero status must leave
    // the connection fit for the next command.
    StationSession s(station());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto r = ssh::run_command(s.session, c.command);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_status, c.exit_status);
    }
}

TEST_F(SshSession, AbortReleasesABlockedCommandReadWithinASecond) {
    // The delay is far longer than the 5 s the test waits, so a command that merely finished late
    // could not pass for one released by the abort.
    station().set_command_delay(60s);
    std::promise<ssh::Session*> started;
    auto reader = std::async(std::launch::async, [&]() -> std::string {
        TempKnownHosts known_hosts;
        ssh::Session session(known_hosts.store);
        session.connect(connect_options(station()));
        // The pointer is handed over only after connect() has returned, so the abort hits the
        // command and not the login. It points to a local of the reader's thread and is valid only
        // while that thread is still blocked in run_command.
        started.set_value(&session);
        try {
            ssh::run_command(session, "ls -1 /Volumes");
        } catch (const ssh::NetworkError& e) {
            return e.what();
        }
        return "returned without error";
    });
    ssh::Session* session = started.get_future().get();
    // The promise is fulfilled before run_command is called, so this pause gives the reader time
    // to send the command and block in the read.
    std::this_thread::sleep_for(1s);
    const auto t0 = Clock::now();
    session->abort();
    // The wait allows 5 s but the time is checked against 1 s. A slow abort is thus reported as
    // slow, and only one that has no effect ends the test here.
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(reader.get(), "SSH connection closed");
    station().set_command_delay(0s);
    station().kill_sessions();
}

TEST_F(SshSession, AbortHandleThatOutlivesItsSessionTouchesNoOtherConnection) {
    std::shared_ptr<ssh::AbortHandle> stale;
    {
        StationSession first(station());
        // The shared pointer keeps the handle alive after its session is destroyed at the end of
        // this block, so calling it later is valid and must simply do nothing.
        stale = first.session.abort_handle();
    }
    StationSession second(station());  // most likely on the same descriptor number
    // The system gives out the lowest free descriptor number again, so a handle that remembered
    // only the number would now shut down the second connection. The echo proves that the
    // connection still carries data, beyond the flag being unset.
    stale->abort();
    EXPECT_FALSE(second.session.aborted());
    EXPECT_EQ(ssh::run_command(second.session, "echo alive").out, "alive\n");
}

TEST_F(SshSession, ChannelThatDoesNotOpenInTimeIsAProtocolError) {
    StationSession s(station());
    // The station is frozen after the login, because the login itself needs answers. The open
    // request that follows then gets no reply, and the limit of 1 s passed to open() runs out.
    station().freeze_sessions();
    ssh::Channel channel(s.session);
    try {
        channel.open(1s);
        ADD_FAILURE() << "opened";
    } catch (const ssh::Error& e) {
        EXPECT_STREQ(e.what(), "timed out opening an SSH channel after 1 seconds");
    }
    // The channel and the session are destroyed after this line, so their closing messages meet a
    // station that is running again.
    station().thaw_sessions();
}

// Far longer than any limit or stop the tests use: only keeps a broken
// limit from hanging the suite.
constexpr auto HANG_GUARD = 20s;

// The station falls silent (its session processes stopped) while we wait on
// it: every kind of wait ends with the no-progress line once the limit has
// passed, as a dropped connection would.
TEST_F(SshSession, FrozenStationTripsTheNoProgressLimitInEveryWait) {
    struct Case {
        const char* name;
        // Prepares on a live station, freezes it, then waits on it.
        std::function<void(ssh::Session&)> run;
    } cases[] = {
        {"SFTP stat",
         [this](ssh::Session& session) {
             // The SFTP session is set up while the station still answers, so that the stat
             // request is what waits and not the set-up before it.
             ssh::Sftp sftp(session);
             station().freeze_sessions();
             sftp.stat("/Volumes");
         }},
        {"output of a running command",
         [this](ssh::Session& session) {
             ssh::Channel channel(session);
             channel.open();
             // Lively until frozen: a tick every 200 ms.
             channel.exec("while true; do echo tick; sleep 0.2; done");
             // At one tick every 200 ms, about 15 lines arrive in these 3 s although nobody reads
             // them. read_to_end() has those to take in before it runs dry and the limit of 2 s
             // starts to count.
             std::this_thread::sleep_for(3s);  // longer than the limit: no trip yet
             station().freeze_sessions();
             channel.read_to_end();
         }},
        {"opening a command's channel",
         [this](ssh::Session& session) {
             // Freezing before run_command makes the very first step, opening the channel, the one
             // that stalls. The command itself is never started.
             station().freeze_sessions();
             ssh::run_command(session, "ls -1 /Volumes");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StationSession s(station(), 2s);
        const auto t0 = Clock::now();
        auto waiting = std::async(std::launch::async, [&]() -> std::string {
            try {
                c.run(s.session);
            } catch (const ssh::NetworkError& e) {
                EXPECT_TRUE(e.code() == std::errc::timed_out) << e.code();
                return e.what();
            }
            return "answered";
        });
        const bool returned = waiting.wait_for(HANG_GUARD) == std::future_status::ready;
        // The thaw comes before the assertion on purpose. A failed ASSERT leaves the function, and
        // the destructor of a future from std::async blocks until its task ends, which a station
        // still frozen could hold up.
        station().thaw_sessions();
        ASSERT_TRUE(returned);
        EXPECT_EQ(waiting.get(), "No data from the capture station for 2 s.");
        // The clock starts before the case runs, so the total covers preparation and wait. Less
        // than 2 s would mean that the limit tripped early.
        EXPECT_GE(Clock::now() - t0, 2s);
        station().kill_sessions();
    }
}

TEST_F(SshSession, IdleSessionAndSlowButLivelyCommandOutlastTheLimit) {
    StationSession s(station(), 1s);
    std::this_thread::sleep_for(1500ms);  // no wait under way: the limit does not run
    // Each gap of 0.6 s is shorter than the limit of 1 s, but the four add up to about 2.4 s. The
    // command therefore survives only if arriving data starts the limit afresh.
    const auto r = ssh::run_command(s.session, "for i in 1 2 3 4; do echo $i; sleep 0.6; done");
    EXPECT_EQ(r.out, "1\n2\n3\n4\n");
    EXPECT_EQ(r.exit_status, 0);
}

// A part of a second is rounded up here: 2500 ms is reported as 3 s and not cut to 2.
TEST(NoProgressMessage, NamesTheLimitInWholeSeconds) {
    EXPECT_EQ(ssh::no_progress_message(ssh::NO_PROGRESS_LIMIT),
              "No data from the capture station for 60 s.");
    EXPECT_EQ(ssh::no_progress_message(2500ms), "No data from the capture station for 3 s.");
}

// A stop request reaches whatever the session waits in.
TEST_F(SshSession, StopTokenEndsEveryWaitPromptly) {
    SilentListener silent;
    // connect_first tells whether the session is logged in before run is called. It is false only
    // where connecting is itself the wait under test. The silent command runs on a station that is
    // not frozen, so the stop has to be noticed with no data arriving.
    struct Case {
        const char* name;
        bool connect_first;
        std::function<void(ssh::Session&)> run;
    } cases[] = {
        {"connect waiting for the greeting", false,
         [&silent, this](ssh::Session& session) {
             auto options = connect_options(station());
             options.port = silent.port();
             session.connect(options);
         }},
        {"a command on a frozen station", true,
         [this](ssh::Session& session) {
             station().freeze_sessions();
             ssh::run_command(session, "ls -1 /Volumes");
         }},
        {"a silent command", true,
         [](ssh::Session& session) { ssh::run_command(session, "sleep 60"); }},
        {"SFTP stat on a frozen station", true,
         [this](ssh::Session& session) {
             ssh::Sftp sftp(session);
             station().freeze_sessions();
             sftp.stat("/Volumes");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempKnownHosts known_hosts;
        std::stop_source source;
        // The token is given at construction, which lets one stop source end the connect as well
        // as whatever the session waits in later.
        ssh::Session session(known_hosts.store, source.get_token());
        if (c.connect_first) session.connect(connect_options(station()));
        std::promise<void> started;
        auto waiting = std::async(std::launch::async, [&]() -> std::errc {
            started.set_value();
            try {
                c.run(session);
            } catch (const ssh::NetworkError& e) {
                return static_cast<std::errc>(e.code().value());
            }
            return std::errc{};
        });
        started.get_future().wait();
        // The promise only shows that the thread is running. This second lets it go on into the
        // wait, so the stop meets a blocked call and not one about to begin.
        std::this_thread::sleep_for(1s);
        const auto t0 = Clock::now();
        source.request_stop();
        const bool returned = waiting.wait_for(HANG_GUARD) == std::future_status::ready;
        // The time is taken before the thaw, so it measures the answer to the stop alone. It is
        // printed as a figure, and the bound that can fail the test is HANG_GUARD.
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        station().thaw_sessions();
        ASSERT_TRUE(returned);
        EXPECT_EQ(waiting.get(), std::errc::connection_aborted);
        std::printf("[ figure ] stop during %s returned after %lld ms\n", c.name,
                    static_cast<long long>(took.count()));
        station().kill_sessions();
    }
}

TEST_F(SshSession, SessionStoppedBeforeItConnectsNeverReachesTheStation) {
    TempKnownHosts known_hosts;
    std::stop_source source;
    // The stop is requested before the session exists, so no later event will announce it. The
    // session has to look at the token's state, and reports the same connection_aborted as for a
    // stop during a wait.
    source.request_stop();
    ssh::Session session(known_hosts.store, source.get_token());
    try {
        session.connect(connect_options(station()));
        ADD_FAILURE() << "connected";
    } catch (const ssh::NetworkError& e) {
        EXPECT_TRUE(e.code() == std::errc::connection_aborted) << e.code();
    }
    EXPECT_FALSE(session.is_connected());
}

TEST_F(SshSession, KilledSessionIsAConnectionReset) {
    StationSession s(station());
    // The session is cut off from the station's side, which shows when the next command uses it.
    // The code is connection_reset, distinct from connection_aborted for our own stop and
    // timed_out for silence.
    station().kill_sessions();
    try {
        ssh::run_command(s.session, "true");
        ADD_FAILURE() << "ran";
    } catch (const ssh::NetworkError& e) {
        EXPECT_TRUE(e.code() == std::errc::connection_reset) << e.code() << " " << e.what();
    }
}

TEST_F(SshSession, LibraryWarningsReachTheDiagnosticsLogWithoutItsNoise) {
    detail::reset_app_logging_for_tests();
    TempDir home("tavrel-home");
    // HOME points to the temporary folder before logging is set up; in the other order the set-up
    // would run with the user's real home.
    ScopedEnv home_env("HOME", home.path().string());
    const auto log_file = setup_app_logging(ConsoleOutput::None);
    {
        StationSession s(station());
        ssh::run_command(s.session, "true");
    }
    SilentListener silent;
    std::thread other_thread([&] {
        // libssh keeps its log level and callback per thread, so the set-up done on the main
        // thread does not cover this one. Without this call the time-out warning expected below
        // would not reach the log.
        ssh::init_thread_logging();
        TempKnownHosts known_hosts;
        ssh::Session session(known_hosts.store);
        auto options = connect_options(station());
        options.port = silent.port();
        options.connect_timeout = 500ms;
        EXPECT_THROW(session.connect(options), ssh::NetworkError);
    });
    other_thread.join();
    const std::string log = read_file(log_file);
    // Logging is reset once the text has been read and before the checks, which work on the copy
    // in memory.
    detail::reset_app_logging_for_tests();
    EXPECT_NE(log.find("[WARNING] [libssh] ssh_connect: Timeout connecting to 127.0.0.1"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("callback: "), std::string::npos) << log;
    EXPECT_EQ(log.find("known_hosts"), std::string::npos) << log;
    EXPECT_EQ(log.find(station().password()), std::string::npos) << log;
}

TEST_F(SshSession, SessionsLeaveNoDescriptorOpen) {
    auto open_descriptors = [] {
        // Reading the folder takes a descriptor of its own. It is open during both counts, so it
        // cancels out in the comparison.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    TempKnownHosts known_hosts;
    const auto before = open_descriptors();
    {
        ssh::Session session(known_hosts.store);
        session.connect(connect_options(station()));
        ssh::run_command(session, "true");
    }
    {
        ssh::Session session(known_hosts.store);
        auto options = connect_options(station());
        options.password += "x";
        EXPECT_THROW(session.connect(options), ssh::AuthenticationError);
    }
    {
        // This is the third way for a session to end, after a normal close and a refused login.
        // The abort cuts the connection, but the descriptor must still be released when the
        // session is destroyed.
        ssh::Session session(known_hosts.store);
        session.connect(connect_options(station()));
        session.abort();
        EXPECT_THROW(ssh::run_command(session, "true"), ssh::NetworkError);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(SshLibraryMessages, OpenSshHostKeyAnnouncementIsHarmless) {
    EXPECT_TRUE(ssh::is_harmless_library_message("Invalid SSH_MSG_GLOBAL_REQUEST packet"));
    EXPECT_FALSE(ssh::is_harmless_library_message("Socket error: disconnected"));
    // An empty message is not treated as harmless, so the filter does not match by accident when
    // there is no text to compare.
    EXPECT_FALSE(ssh::is_harmless_library_message(""));
}

}  // namespace
}  // namespace tavrel::test
