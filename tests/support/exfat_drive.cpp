/*
 * Makes throwaway drives for tests out of image files: an empty file is stretched to the wanted
 * size, formatted, attached to a loop device and mounted inside the object's temporary folder. The
 * helpers at the top find system programs and turn a failed run into an exception, which the
 * constructors pass on. ExfatDrive attaches the loop device itself and so has to detach it after
 * the unmount, while LoopDrive leaves that to mount and can be unmounted and mounted again. Asking
 * unavailable_reason() first lets a test skip instead of meeting that exception.
 */
#include "support/exfat_drive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/run_program.hpp"

namespace tavrel::test {

namespace fs = std::filesystem;

namespace {

// System programs live in sbin folders that a test's PATH may lack.
std::optional<std::string> find_system_program(const std::string& name) {
    std::vector<fs::path> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string rest = path;
        // Each round takes the text before the first colon: "/a:/b" gives "/a" and leaves "/b",
        // which the line after the loop adds.
        for (std::size_t colon; (colon = rest.find(':')) != std::string::npos;
             rest.erase(0, colon + 1)) {
            folders.emplace_back(rest.substr(0, colon));
        }
        folders.emplace_back(rest);
    }
    // These come after the folders of PATH, so a program found through PATH wins over one here.
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        folders.emplace_back(folder);
    for (const auto& folder : folders) {
        const fs::path candidate = folder / name;
        // An empty PATH entry is passed over, as joining it with the name would look in the
        // current folder.
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

std::string program(const std::string& name) {
    if (auto found = find_system_program(name)) return *found;
    throw std::runtime_error(name + " is not installed");
}

std::string run_or_throw(const std::string& name, const std::vector<std::string>& args) {
    const ProgramResult result = run_program(program(name), args, {}, "", std::chrono::seconds(60));
    if (result.exit_code != 0) {
        // The message carries both output streams, since some programs explain a failure on
        // standard output.
        throw std::runtime_error(name + " failed (" + std::to_string(result.exit_code) +
                                 "): " + result.err + result.out);
    }
    return result.out;
}

bool is_mount_point(const fs::path& path) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, rest;
    // Reading the rest of the line puts the next round at the start of the next entry. The
    // comparison is by exact text, so the path must be spelled as the kernel lists it.
    while (mounts >> device >> point && std::getline(mounts, rest)) {
        if (point == path.string()) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> ExfatDrive::unavailable_reason() {
    for (const char* name : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "fusermount"}) {
        if (!find_system_program(name)) return std::string(name) + " is not installed";
    }
    if (::geteuid() != 0) return "attaching a loop device needs root";
    // Opening the device tells more than finding its node, which can exist while FUSE cannot be
    // used.
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "/dev/fuse cannot be opened";
    ::close(fd);
    return std::nullopt;
}

ExfatDrive::ExfatDrive(std::uint64_t size_bytes)
    : _image(_workspace / "drive.img"), _mount_point(_workspace / "SHUTTLE") {
    // A constructor that throws gets no destructor call, so the catch below undoes the mount and
    // the loop device while the members they need still exist.
    try {
        fs::create_directories(_mount_point);
        { std::ofstream(_image, std::ios::binary); }
        // resize_file needs an existing file, hence the empty one made just before.
        fs::resize_file(_image, size_bytes);
        run_or_throw("mkfs.exfat", {"-L", "SHUTTLE", _image.string()});
        _loop_device = run_or_throw("losetup", {"--find", "--show", _image.string()});
        // losetup prints the device name with a line end, which would otherwise become part of the
        // argument given to the later programs.
        while (!_loop_device.empty() &&
               std::isspace(static_cast<unsigned char>(_loop_device.back())))
            _loop_device.pop_back();
        run_or_throw("mount.exfat-fuse", {_loop_device, _mount_point.string()});
        // Set before the wait, so that a mount that shows up late is still looked for by
        // _tear_down(). The wait lasts about 5 seconds at most: 100 rounds of 50 ms.
        _mounted = true;
        // The FUSE daemon answers once the mount is in the table.
        for (int i = 0; i < 100 && !is_mount_point(_mount_point); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!is_mount_point(_mount_point)) throw std::runtime_error("exfat-fuse did not mount");
    } catch (...) {
        _tear_down();
        throw;
    }
}

ExfatDrive::~ExfatDrive() { _tear_down(); }

// Unmounts first and detaches second, because the mounted file system uses the loop device. The
// state is cleared along the way, and no exception gets out, so the destructor can call it.
void ExfatDrive::_tear_down() noexcept {
    try {
        if (_mounted) {
            // A file still open in the test makes the drive busy for a moment.
            for (int i = 0; i < 50 && is_mount_point(_mount_point); ++i) {
                run_program(program("fusermount"), {"-u", _mount_point.string()});
                if (is_mount_point(_mount_point))
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (is_mount_point(_mount_point)) {
                // The lazy unmount takes the folder out of the tree at once and leaves the rest
                // until the last user lets go.
                run_program(program("fusermount"), {"-u", "-z", _mount_point.string()});
            }
            _mounted = false;
        }
        if (!_loop_device.empty()) {
            // The daemon lets go of the device shortly after the unmount.
            for (int i = 0; i < 50; ++i) {
                if (run_program(program("losetup"), {"-d", _loop_device}).exit_code == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            _loop_device.clear();
        }
    } catch (...) {
        // Nothing more can be done; the workspace goes with the TempDir.
    }
}

std::optional<std::string> LoopDrive::unavailable_reason() {
    for (const char* name : {"mkfs.ext4", "mount", "umount", "losetup"}) {
        if (!find_system_program(name)) return std::string(name) + " is not installed";
    }
    if (::geteuid() != 0) return "mounting a drive image needs root";
    std::ifstream known("/proc/filesystems");
    std::string line;
    while (std::getline(known, line)) {
        // The file system's name ends each line, whether or not "nodev" stands before it.
        if (line.ends_with("ext4")) return std::nullopt;
    }
    return "the kernel has no ext4 driver";
}

// No clean-up is needed on failure: mounting is the last step, so a throw leaves just the
// workspace, which goes with its member.
LoopDrive::LoopDrive(std::uint64_t size_bytes, std::string label)
    : _image(_workspace / "drive.img"), _mount_point(_workspace / label) {
    fs::create_directories(_mount_point);
    { std::ofstream(_image, std::ios::binary); }
    fs::resize_file(_image, size_bytes);
    // No reserved blocks and no journal: the drive is full when its bytes are.
    run_or_throw("mkfs.ext4",
                 {"-q", "-F", "-m", "0", "-O", "^has_journal", "-L", label, _image.string()});
    mount();
}

LoopDrive::~LoopDrive() {
    try {
        unmount();
    } catch (...) {
        run_program(program("umount"), {"-l", _mount_point.string()});
    }
}

void LoopDrive::mount() {
    if (_mounted) return;
    // With "-o loop" mount picks the loop device and umount frees it again, so no device name is
    // kept here.
    run_or_throw("mount", {"-o", "loop", _image.string(), _mount_point.string()});
    _mounted = true;
}

// Tries 50 times, 100 ms apart, then falls back to a lazy unmount. If that fails too it throws,
// and the drive still counts as mounted.
void LoopDrive::unmount() {
    if (!_mounted) return;
    // A file just closed by the test may keep the drive busy for a moment.
    for (int i = 0; i < 50; ++i) {
        if (run_program(program("umount"), {_mount_point.string()}).exit_code == 0) {
            _mounted = false;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run_or_throw("umount", {"-l", _mount_point.string()});
    _mounted = false;
}

}  // namespace tavrel::test
