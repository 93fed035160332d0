#pragma once

// An exFAT shuttle drive for tests: a small image formatted with mkfs.exfat
// (exfatprogs), attached to a loop device and mounted with exfat-fuse in a
// temporary folder. The kernel here has FUSE but no exFAT driver, and
// exfat-fuse run as root insists on a block device, hence the loop device.
// Everything is unmounted, detached and removed when the drive goes.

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

}  // namespace tavrel::test
