/*
 * Runs a real sshd as a fake capture station by driving a shell-side runner script, and lets tests
 * shape its files, faults and sessions from outside. A start picks a state folder and a port, then
 * launches the script and waits for its ready line; both stay the same through hard stops and
 * restarts until stop() removes the folder. Files are written straight into the station's root on
 * this machine and handed to the station user, while fault switches are small files below
 * var/station. The test fixture at the end shares one station among the tests of a suite and
 * revives it when a test has left it down.
 */
#include "station_double.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace tavrel::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path STATION_SCRIPT = fs::path(TAVREL_TEST_SUPPORT_DIR) / "station" / "station-double";
// A slow start gets 30 seconds. The stop limit covers both the runner's exit and each control
// command.
constexpr auto STARTUP_LIMIT = 30s;
constexpr auto STOP_LIMIT = 10s;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("station double: " + what);
}

// Reads errno at the time of the throw. std::system_error derives from std::runtime_error, so
// callers can catch both kinds of failure alike.
[[noreturn]] void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), "station double: " + what);
}

// A missing file reads as empty text, which callers use as "not there yet" for the pid, the
// figures and the logs.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Replaces the old content. The flush brings out a write error, such as a full disk, while it can
// still be thrown.
void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) fail("cannot write " + path.string());
}

// Binding to port 0 makes the kernel choose, and getsockname tells which port it chose. The socket
// is closed again so that sshd can bind the number.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_errno("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        fail_errno("cannot find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Waits for a child up to `limit`; true when it has ended (and is reaped).
bool wait_child(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int local = 0;
    while (true) {
        // Polls with WNOHANG because waitpid has no time limit of its own. ECHILD means the child
        // was reaped before, which counts as ended; the check comes before the deadline, so even a
        // zero limit looks once.
        pid_t r = ::waitpid(pid, status ? status : &local, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// The receiver must reap the pid and close the descriptor.
struct Spawned {
    pid_t pid;
    int stdout_fd;  // -1 unless captured
};

// Runs the station script with the given words. The child gets SIGHUP when
// this process dies, so a crashed test leaves no station and no folder behind.
Spawned spawn_script(const std::vector<std::string>& words,
                     const std::vector<std::string>& extra_env, const fs::path& stderr_file,
                     bool capture_stdout) {
    // The words and the environment are laid out before the fork, because a child of a threaded
    // process should not allocate memory before execve. The pointer arrays point into the stores,
    // so the stores must not change once the pointers are taken.
    std::vector<std::string> argv_store{STATION_SCRIPT.string()};
    argv_store.insert(argv_store.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : argv_store) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store(extra_env);
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) fail_errno("pipe");
    // Append mode lets the runner and later control commands share one log without overwriting
    // each other's lines.
    int err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err_fd < 0) fail_errno("cannot open " + stderr_file.string());
    // Taken before the fork so the child can compare it with its parent.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) fail_errno("fork");
    if (pid == 0) {
        // A group of its own: a Ctrl-C or a time-out that kills the test's
        // process group must not kill the script before it can clean up;
        // the death signal below tells it instead.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGHUP);
        // The death signal covers a parent that dies after the prctl call. If it died before, the
        // child already has another parent and no signal would come, so it leaves here.
        if (::getppid() != parent) ::_exit(127);
        // Standard input reads as empty. The copies made by dup2 lose the close-on-exec flag, so
        // descriptors 0 to 2 survive execve while the originals close.
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(capture_stdout ? pipe_fds[1] : err_fd, 1);
        ::dup2(err_fd, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(err_fd);
    // With the write end still open here, the reader would get no end of file when the script
    // exits and would wait out the whole start limit.
    if (capture_stdout) ::close(pipe_fds[1]);
    return {pid, capture_stdout ? pipe_fds[0] : -1};
}

// Reads the runner's output until its ready line; returns the line.
std::string wait_ready_line(int fd, pid_t pid) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + STARTUP_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        // The search covers all text so far, since one read may stop in the middle of the line.
        // Without its newline the line counts as incomplete.
        auto at = seen.find("STATION_READY ");
        if (at != std::string::npos) {
            auto end = seen.find('\n', at);
            if (end != std::string::npos) return seen.substr(at, end - at);
        }
        pollfd p{fd, POLLIN, 0};
        // The 100 ms limit brings the loop back to its deadline when the script is silent.
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) fail_errno("poll");
        if (r <= 0) continue;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file means the script ended without getting ready, so there is no point in
        // waiting longer.
        if (n <= 0) break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    ::kill(pid, SIGTERM);
    wait_child(pid, STOP_LIMIT);
    fail("sshd did not come up");
}

// Keeps a path inside the station's root: "/Volumes/../../etc" is refused for its ".." part, while
// a name like "a..b" passes because whole parts are compared.
void check_station_path(std::string_view station_path) {
    fs::path p(station_path);
    if (!p.is_absolute()) fail("station path must be absolute: " + std::string(station_path));
    for (const auto& part : p)
        if (part == "..") fail("station path must not hold '..': " + std::string(station_path));
}

bool mounted_below(const fs::path& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    // The slash on both sides keeps /tmp/a from matching /tmp/ab, yet a mount on the folder itself
    // still counts.
    const std::string prefix = dir.string() + "/";
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mount_point;
        // The mount point is the fifth field of a mountinfo line.
        fields >> id >> parent >> devno >> root >> mount_point;
        if ((mount_point + "/").rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace

std::string StationDouble::unavailable_reason() {
    // Worked out once per process, so later suites reuse the answer without running the probes
    // again.
    static const std::string reason = []() -> std::string {
        if (::geteuid() != 0)
            return "capture-station double needs root (it mounts and chroots); run the tests as "
                   "root";
        for (const char* tool : {"/usr/sbin/sshd", "/usr/lib/openssh/sftp-server"})
            if (::access(tool, X_OK) != 0)
                return std::string("capture-station double needs ") + tool +
                       " (apt-get install openssh-server openssh-sftp-server)";
        // Tries the real thing, because a root user inside a container may still be denied new
        // namespaces.
        if (std::system("unshare --mount --propagation private --pid --fork --kill-child true "
                        ">/dev/null 2>&1") != 0)
            return "capture-station double needs mount and PID namespaces (unshare failed here)";
        return {};
    }();
    return reason;
}

StationDouble::StationDouble(StationOptions options) : _options(std::move(options)) {}

StationDouble::~StationDouble() {
    try {
        // An exception leaving a destructor would end the test program, so a failed clean-up is
        // printed instead.
        stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "station double: clean-up failed: %s\n", e.what());
    }
}

void StationDouble::start() {
    if (running()) return;
    // The folder and port are chosen on the first start and again after stop(). A start after
    // stop_hard() reuses both, but does not ask the script to keep the host key.
    if (_state_dir.empty()) {
        char templ[] = "/tmp/tavrel-station.XXXXXX";
        if (!::mkdtemp(templ)) fail_errno("mkdtemp");
        _state_dir = templ;
        _port = free_port();
    }
    _launch(false);
}

// Keeps the host key, so clients that remember it meet the same station. A start() must have come
// first, as this makes no state folder.
void StationDouble::resume() { _launch(true); }

// The address stays the same while the key changes. The new key type also holds for later
// launches.
void StationDouble::restart_with_new_host_key(std::string key_type) {
    _end_runner(false);
    _options.key_type = std::move(key_type);
    _launch(false);
}

// Leaves the state folder and port in place, so that resume() can bring the station back.
void StationDouble::stop_hard() { _end_runner(true); }

void StationDouble::stop() {
    _end_runner(false);
    if (_state_dir.empty()) return;
    // A recursive removal would go through a mount that is still there and delete what lies behind
    // it, so this stops with the folder left alone.
    if (mounted_below(_state_dir))
        fail("refusing to remove " + _state_dir.string() + ": something is still mounted below it");
    std::error_code ec;
    fs::remove_all(_state_dir, ec);
    _state_dir.clear();
    _port = 0;
}

void StationDouble::_launch(bool keep_key) {
    if (running()) fail("already running");
    std::vector<std::string> words{"run",
                                   "--state",
                                   _state_dir.string(),
                                   "--port",
                                   std::to_string(_port),
                                   "--user",
                                   _options.user,
                                   "--uid",
                                   std::to_string(_options.uid),
                                   "--key-type",
                                   _options.key_type};
    if (keep_key) words.emplace_back("--keep-key");
    // The password goes through the environment, never an argument list.
    auto child = spawn_script(words, {"STATION_PASSWORD=" + _options.password},
                              _state_dir / "station.log", true);
    _runner_pid = child.pid;
    _runner_stdout = child.stdout_fd;
    // On failure the runner fields are reset and the pipe closed, and the error carries both logs,
    // since the state folder may be gone by the time someone looks.
    try {
        wait_ready_line(_runner_stdout, _runner_pid);
    } catch (...) {
        ::close(_runner_stdout);
        _runner_stdout = -1;
        _runner_pid = -1;
        throw std::runtime_error(std::string("station double: sshd did not come up:\n") +
                                 read_text(_state_dir / "station.log") + sshd_log());
    }
}

void StationDouble::_end_runner(bool hard) {
    if (!running()) return;
    // Read before signalling, while the file is still expected to be there. Missing or empty text
    // gives -1, and the checks for a positive pid keep kill from being called with -1, which would
    // signal many processes.
    const std::string sshd_pid_text = read_text(_state_dir / "sshd.pid");
    const pid_t sshd_pid = sshd_pid_text.empty() ? -1 : std::atoi(sshd_pid_text.c_str());
    if (hard && sshd_pid > 0) {
        // sshd is PID 1 of its namespace: with it the kernel ends every session.
        ::kill(sshd_pid, SIGKILL);
    } else {
        ::kill(_runner_pid, SIGTERM);
    }
    // A hard stop kills sshd and leaves the runner to notice and clean up; a soft one asks the
    // runner. If neither works within 10 seconds, both are killed.
    if (!wait_child(_runner_pid, STOP_LIMIT)) {
        if (sshd_pid > 0) ::kill(sshd_pid, SIGKILL);
        ::kill(_runner_pid, SIGKILL);
        wait_child(_runner_pid, STOP_LIMIT);
    }
    // The namespace is gone only when its PID 1 is.
    for (int i = 0; sshd_pid > 0 && i < 500 && ::kill(sshd_pid, 0) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ::close(_runner_stdout);
    // The runner fields are cleared and the pid file removed so that a later stop cannot signal an
    // old pid that now belongs to another process.
    _runner_stdout = -1;
    _runner_pid = -1;
    fs::remove(_state_dir / "sshd.pid");
}

// Runs the script a second time against the same state folder and waits for it. Its output goes to
// station.log, and a time-out, a signal or a non-zero status all throw.
void StationDouble::_run_control(std::string_view command) const {
    if (!running()) fail("not running");
    auto child = spawn_script({std::string(command), "--state", _state_dir.string()}, {},
                              _state_dir / "station.log", false);
    int status = 0;
    if (!wait_child(child.pid, STOP_LIMIT, &status) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        fail(std::string(command) + " failed");
}

void StationDouble::script_next_sftp_session(const fs::path& program, std::string_view scenario) {
    const fs::path dir = root() / "var/station/sftp";
    fs::create_directories(dir);
    // The session runs as the station user, who uses up `next` and writes
    // the figures.
    fs::permissions(dir, fs::perms::all);
    // Figures of an earlier session must not be taken for those of the next.
    fs::remove(dir / "figures");
    fs::copy_file(program, dir / "server", fs::copy_options::overwrite_existing);
    fs::permissions(dir / "server", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    // Written last, when the server program is already in place with its permissions.
    std::ofstream(dir / "next") << scenario << '\n';
}

// Empty until a session has written its figures. Text that begins with a number gives that number,
// so "1048576" and a newline give 1048576; other text makes stoull throw.
std::optional<std::uint64_t> StationDouble::scripted_sftp_figure() const {
    const std::string text = read_text(root() / "var/station/sftp/figures");
    if (text.empty()) return std::nullopt;
    return std::stoull(text);
}

void StationDouble::kill_sessions() { _run_control("kill-sessions"); }
void StationDouble::freeze_sessions() { _run_control("freeze-sessions"); }
void StationDouble::thaw_sessions() { _run_control("thaw-sessions"); }

std::string StationDouble::address() const { return _host + ":" + std::to_string(_port); }

// The line end is cut so that the key can be compared or put into another line.
std::string StationDouble::host_public_key() const {
    std::string key = read_text(root() / "var/station-sshd/ssh_host_key.pub");
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return key;
}

std::string StationDouble::sshd_log() const { return read_text(_state_dir / "sshd.log"); }

fs::path StationDouble::host_path(std::string_view station_path) const {
    check_station_path(station_path);
    // relative_path drops the leading slash. With it, joining would discard the root and give the
    // path on this machine itself.
    return root() / fs::path(station_path).relative_path();
}

// lchown changes a link and not its target, which may be missing or be a file of this machine. The
// uid also serves as the group id.
void StationDouble::_own(const fs::path& path) const {
    if (::lchown(path.c_str(), _options.uid, _options.uid) != 0)
        fail_errno("chown " + path.string());
}

// Creates the missing folders of a station path's parent, owned by the
// station user like everything on a mounted card.
fs::path StationDouble::_make_parents(std::string_view station_path) {
    const fs::path target = host_path(station_path);
    std::vector<fs::path> missing;
    // Walks up to the first folder that exists. For /Volumes/A/B/c with just Volumes present it
    // collects B and then A, so the loop below goes backwards to make A before B. Folders that
    // existed keep their owner.
    for (fs::path dir = target.parent_path(); !fs::exists(dir); dir = dir.parent_path())
        missing.push_back(dir);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        fs::create_directory(*it);
        _own(*it);
    }
    return target;
}

// A volume is a plain folder directly below /Volumes; a slash in the name would put it deeper.
fs::path StationDouble::create_volume(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos)
        fail("bad volume name: " + std::string(name));
    return create_dir("/Volumes/" + std::string(name));
}

fs::path StationDouble::create_dir(std::string_view station_path) {
    const fs::path dir = _make_parents(station_path);
    // An existing folder is no error, so a repeated call just sets the owner again.
    fs::create_directory(dir);
    _own(dir);
    return dir;
}

namespace {
void set_mtime(const fs::path& path, std::int64_t mtime) {
    // Sets access and modification time alike, in whole seconds, on a link itself and not its
    // target.
    timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        fail_errno("utimensat " + path.string());
}
}  // namespace

fs::path StationDouble::create_file(std::string_view station_path, std::string_view content,
                                    std::optional<std::int64_t> mtime) {
    const fs::path file = _make_parents(station_path);
    write_text(file, content);
    _own(file);
    // Set last, because writing the content would move the modification time again.
    if (mtime) set_mtime(file, *mtime);
    return file;
}

// The same seed and size give the same bytes on one machine, so a test can make content again
// without storing it. A shorter file with the same seed is the beginning of a longer one.
fs::path StationDouble::create_random_file(std::string_view station_path, std::uint64_t size,
                                           std::uint64_t seed, std::optional<std::int64_t> mtime) {
    const fs::path file = _make_parents(station_path);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t left = size; left > 0;) {
        for (auto& word : block) {  // splitmix64
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
        // The last block is cut to what remains: 1,572,864 bytes go out as 1,048,576 and then
        // 524,288. Size 0 skips the loop and leaves an empty file.
        const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * sizeof(block[0]));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (!out.flush()) fail("cannot write " + file.string());
    // Closed before the time is set, so no late write can change it.
    out.close();
    _own(file);
    if (mtime) set_mtime(file, *mtime);
    return file;
}

// The target is stored as given and need not exist. It does not go through host_path, so an
// absolute target is resolved from the station's own root when a session follows it.
fs::path StationDouble::create_symlink(std::string_view target, std::string_view station_path) {
    const fs::path link = _make_parents(station_path);
    fs::create_symlink(fs::path(target), link);
    _own(link);
    return link;
}

// A volume that is not there is no error.
void StationDouble::remove_volume(std::string_view name) {
    fs::remove_all(host_path("/Volumes/" + std::string(name)));
}

// A rename keeps the volumes and their content for restore_volumes_folder() to bring back.
void StationDouble::remove_volumes_folder() {
    fs::rename(root() / "Volumes", root() / "Volumes.removed");
}

void StationDouble::restore_volumes_folder() {
    fs::rename(root() / "Volumes.removed", root() / "Volumes");
}

// Both must hold: an entry below Ejected and no folder left below Volumes. A volume created again
// under the same name therefore no longer counts as ejected.
bool StationDouble::is_ejected(std::string_view name) const {
    return fs::exists(root() / "Ejected" / std::string(name)) && !is_mounted(name);
}

bool StationDouble::is_mounted(std::string_view name) const {
    return fs::is_directory(root() / "Volumes" / std::string(name));
}

namespace {
// A fault switch the station user's commands read: `text` in the file, or no file.
void set_station_switch(const fs::path& file, std::optional<std::string_view> text) {
    // Switching off a fault that was not on is no error, as removing a missing file does nothing.
    if (!text) {
        fs::remove(file);
        return;
    }
    write_text(file, *text);
    // The file belongs to the test's own user, so others need read permission whatever the umask
    // says.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
}

// Zero or less gives no text, which removes the switch; 5 seconds give "5" and a newline.
std::optional<std::string> seconds_switch(std::chrono::seconds delay) {
    if (delay.count() <= 0) return std::nullopt;
    return std::to_string(delay.count()) + "\n";
}
}  // namespace

void StationDouble::set_command_delay(std::chrono::seconds delay) {
    set_station_switch(root() / "var/station/delay", seconds_switch(delay));
}

void StationDouble::set_eject_delay(std::chrono::seconds delay) {
    set_station_switch(root() / "var/station/eject_delay", seconds_switch(delay));
}

void StationDouble::set_eject_failure(bool fail_eject, std::string_view reason) {
    // The reason is ignored when the fault is switched off.
    set_station_switch(root() / "var/station/eject_failure",
                       fail_eject ? std::optional<std::string_view>(reason) : std::nullopt);
}

void StationDouble::set_per_file_stat_only(bool only) {
    const fs::path file = root() / "var/station/per_file_stat_only";
    if (!only) {
        fs::remove(file);
        return;
    }
    // The file is empty, so its presence is the whole message.
    write_text(file, "");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
}

// --- StationTest ------------------------------------------------------------

std::unique_ptr<StationDouble> StationTest::_station;
// At most one of the two texts is set, and an empty pair means the station came up.
std::string StationTest::_skip_reason;
std::string StationTest::_start_error;

void StationTest::SetUpTestSuite() {
    _skip_reason = StationDouble::unavailable_reason();
    // The members are static and outlive a suite, so an earlier suite's error must be cleared.
    _start_error.clear();
    if (!_skip_reason.empty()) return;
    _station = std::make_unique<StationDouble>();
    try {
        _station->start();
    } catch (const std::exception& e) {
        // Kept for SetUp to report in each test. The reset destroys the station, whose destructor
        // removes the state folder that start() may have made.
        _start_error = e.what();
        _station.reset();
    }
}

void StationTest::TearDownTestSuite() { _station.reset(); }

// The skip and the failure both return from here before the station pointer is used, which is null
// in those cases.
void StationTest::SetUp() {
    if (!_skip_reason.empty()) GTEST_SKIP() << _skip_reason;
    if (!_start_error.empty()) FAIL() << _start_error;
    // A test that took the station down leaves it for the next one to revive.
    if (!_station->running()) _station->resume();
}

}  // namespace tavrel::test
