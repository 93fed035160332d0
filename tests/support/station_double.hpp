#pragma once

// The capture-station double for tests: a real OpenSSH server that behaves
// like the macOS capture station (camera volumes under /Volumes, BSD `stat`,
// `diskutil eject`), started by tests/support/station/station-double.
//
// Card content is written from outside, as root, straight into the station's
// root folder; the helpers take station paths ("/Volumes/CARD/DCIM/A.MOV")
// and give the file's place on this machine.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::test {

struct StationOptions {
    std::string user = "wrangler";
    std::string password = "Card pass 7";
    std::string key_type = "ed25519";  // ed25519, ecdsa or rsa
    unsigned uid = 50100;              // owner of the station user's files
};

class StationDouble {
public:
    // Empty when this machine can run the double; otherwise why it cannot
    // (not root, no namespaces, OpenSSH server missing).
    static std::string unavailable_reason();

    explicit StationDouble(StationOptions options = {});
    ~StationDouble();
    StationDouble(const StationDouble&) = delete;
    StationDouble& operator=(const StationDouble&) = delete;

    // Starts sshd on 127.0.0.1 and a free high port with a fresh host key.
    void start();
    // Ends sshd and every session, and removes the station's temp folder.
    void stop();

    bool running() const { return _runner_pid > 0; }
    const std::string& host() const { return _host; }
    int port() const { return _port; }
    std::string address() const;  // "127.0.0.1:PORT", as a profile's remote_ip
    const std::string& user() const { return _options.user; }
    const std::string& password() const { return _options.password; }
    // The host key as one OpenSSH public-key line ("ssh-ed25519 AAAA... comment").
    std::string host_public_key() const;
    std::string sshd_log() const;

    // --- card content -----------------------------------------------------
    std::filesystem::path root() const { return _state_dir / "root"; }
    // Where a station path (absolute, no "..") lies on this machine.
    std::filesystem::path host_path(std::string_view station_path) const;
    std::filesystem::path create_volume(std::string_view name);
    std::filesystem::path create_dir(std::string_view station_path);
    // Missing parent folders are created; mtime in whole epoch seconds.
    std::filesystem::path create_file(std::string_view station_path, std::string_view content,
                                      std::optional<std::int64_t> mtime = std::nullopt);
    // Deterministic pseudo-random content: the same seed gives the same bytes.
    std::filesystem::path create_random_file(std::string_view station_path, std::uint64_t size,
                                             std::uint64_t seed = 1,
                                             std::optional<std::int64_t> mtime = std::nullopt);
    std::filesystem::path create_symlink(std::string_view target, std::string_view station_path);
    void remove_volume(std::string_view name);
    // A station without /Volumes, and back.
    void remove_volumes_folder();
    void restore_volumes_folder();
    // True once `diskutil eject` has moved the volume out of /Volumes.
    bool is_ejected(std::string_view name) const;
    bool is_mounted(std::string_view name) const;

    // --- faults -----------------------------------------------------------
    // ls, find, stat, diskutil and rsync sleep this long before answering
    // (0 = off).
    void set_command_delay(std::chrono::seconds delay);
    void set_eject_failure(bool fail, std::string_view reason = "Resource busy");
    // `stat` refuses %HT, as on a station whose stat knows only the
    // per-file forms.
    void set_per_file_stat_only(bool only);
    // `diskutil eject` alone sleeps this long first (0 = off).
    void set_eject_delay(std::chrono::seconds delay);
    // The next SFTP session is served by `program` (the scripted SFTP
    // server, copied into the station) playing `scenario`; later sessions by
    // the station's own sftp-server again.
    void script_next_sftp_session(const std::filesystem::path& program, std::string_view scenario);
    // The figure the scripted server keeps: data bytes sent after the read it
    // withheld; nothing before it wrote one.
    std::optional<std::uint64_t> scripted_sftp_figure() const;
    // Kills every session process; sshd keeps listening.
    void kill_sessions();
    // Stops (SIGSTOP) every session process that exists now (sshd's session
    // child, sftp-server, running commands): a station that falls silent
    // mid-file or mid-command. Connections made afterwards are served as
    // usual, so a retry on a new connection gets through while the first
    // one stays frozen. thaw_sessions() lets them all go on (SIGCONT).
    void freeze_sessions();
    void thaw_sessions();
    // Kills sshd at once, keeping port, host key and volumes: the station is gone.
    void stop_hard();
    // Starts again after stop_hard with the same port, host key and volumes.
    void resume();
    // Restarts on the same port with a new host key (any type).
    void restart_with_new_host_key(std::string key_type = "ed25519");

private:
    void _launch(bool keep_key);
    void _end_runner(bool hard);
    void _run_control(std::string_view command) const;
    void _own(const std::filesystem::path& path) const;
    std::filesystem::path _make_parents(std::string_view station_path);

    StationOptions _options;
    std::string _host = "127.0.0.1";
    int _port = 0;
    std::filesystem::path _state_dir;
    pid_t _runner_pid = -1;
    int _runner_stdout = -1;
};

// Base fixture: one station per test suite, started before its first test and
// stopped after its last. Tests are skipped where the station cannot run.
class StationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    static StationDouble& station() { return *_station; }

private:
    static std::unique_ptr<StationDouble> _station;
    static std::string _skip_reason;
    static std::string _start_error;
};

}  // namespace tavrel::test
