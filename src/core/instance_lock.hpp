#pragma once

// One running service per application directory. The window and
// `tavrel-cli sync` both hold this lock while they run, so that two programs
// never copy into the same folder and rewrite the same state file at once.

#include <filesystem>
#include <memory>
#include <string>

namespace tavrel {

inline constexpr const char* INSTANCE_LOCK_FILENAME = "tavrel.lock";

class InstanceLock {
public:
    // The lock file is `dir`/INSTANCE_LOCK_FILENAME; nothing is taken yet.
    explicit InstanceLock(const std::filesystem::path& dir);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when this process now holds the lock. A lock left behind by a
    // process that no longer runs is taken over.
    bool try_lock();
    // After a failed try_lock: empty when another process holds the lock,
    // else why the lock file could not be made (an unwritable folder).
    std::string failure_reason() const;
    void unlock();
    const std::filesystem::path& path() const { return _path; }

private:
    struct Impl;
    std::filesystem::path _path;
    std::unique_ptr<Impl> _impl;
};

}  // namespace tavrel
