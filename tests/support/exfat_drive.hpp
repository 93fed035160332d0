#pragma once

// An exFAT shuttle drive for tests: a small image formatted with mkfs.exfat
// (exfatprogs), attached to a loop device and mounted with exfat-fuse in a
// temporary folder. The kernel here has FUSE but no exFAT driver, and
// exfat-fuse run as root insists on a block device, hence the loop device.
// Everything is unmounted, detached and removed when the drive goes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/test_env.hpp"

namespace tavrel::test {

class ExfatDrive {
public:
    // Why no drive can be made on this machine (a missing program, no
    // usable /dev/fuse, not root), or nullopt when one can.
    static std::optional<std::string> unavailable_reason();

    // Throws std::runtime_error when a step fails; what was made is undone.
    explicit ExfatDrive(std::uint64_t size_bytes = 64ull << 20);
    ~ExfatDrive();
    ExfatDrive(const ExfatDrive&) = delete;
    ExfatDrive& operator=(const ExfatDrive&) = delete;

    // The drive's top folder.
    const std::filesystem::path& root() const { return _mount_point; }

private:
    void _tear_down() noexcept;

    TempDir _workspace{"tavrel-exfat"};
    std::filesystem::path _image;
    std::filesystem::path _mount_point;
    std::string _loop_device;
    bool _mounted = false;
};

// A small ext4 drive: an image attached to a loop device and mounted by the
// kernel in a temporary folder. It can be unmounted and mounted again, as an
// operator pulls a shuttle drive and plugs it back in; while unmounted its
// empty mount folder stays, on the disk that holds it.
class LoopDrive {
public:
    // Why no such drive can be made here, or nullopt when one can.
    static std::optional<std::string> unavailable_reason();

    // Throws std::runtime_error when a step fails; what was made is undone.
    explicit LoopDrive(std::uint64_t size_bytes = 32ull << 20, std::string label = "SHUTTLE");
    ~LoopDrive();
    LoopDrive(const LoopDrive&) = delete;
    LoopDrive& operator=(const LoopDrive&) = delete;

    const std::filesystem::path& root() const { return _mount_point; }
    // The file that holds the drive's blocks: what the kernel has written
    // to the drive, and nothing still in its memory only.
    const std::filesystem::path& image() const { return _image; }
    void unmount();
    void mount();

private:
    TempDir _workspace{"tavrel-loop-drive"};
    std::filesystem::path _image;
    std::filesystem::path _mount_point;
    bool _mounted = false;
};

}  // namespace tavrel::test
