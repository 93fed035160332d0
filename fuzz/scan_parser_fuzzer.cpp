// The scan parser on arbitrary station output, and the planner on what it
// yields. The first line of the input is the volume name, the rest is what
// the scan command printed.
//
// Every record must survive the station's own line format unchanged
// (printing it as a FILE line and parsing that gives the record back), hold
// no negative size or time, and be planned either to a place inside the
// local folder or refused with an operator message. A path that climbs out
// of the local folder is the finding this target exists for.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/sync_engine/file_planner.hpp"
#include "core/sync_engine/scan_parser.hpp"

namespace {

namespace fs = std::filesystem;

// Never created: planning only looks for local files, and none is there.
const fs::path LOCAL_DEST = "/nonexistent-tavrel-fuzz/Footage";

[[noreturn]] void fail(const char* what, const tavrel::RemoteFileRecord& record) {
    std::fprintf(stderr, "scan parser fuzzer: %s\npath: %s\nsize: %lld mtime: %lld\n", what,
                 record.path.c_str(), static_cast<long long>(record.size),
                 static_cast<long long>(record.mtime));
    std::abort();
}

bool is_inside(const fs::path& target, const fs::path& folder) {
    const fs::path inside = target.lexically_normal().lexically_relative(folder);
    return !inside.empty() && *inside.begin() != ".." && *inside.begin() != ".";
}

void check_record(const tavrel::RemoteFileRecord& record, std::string_view volume) {
    if (record.size < 0 || record.mtime < 0) fail("negative size or time", record);
    const std::string line = fmt::format("FILE|{}|{}|{}\n", record.path, record.size, record.mtime);
    const auto again = tavrel::parse_scan_output(line, volume);
    if (again.size() != 1 || again[0] != record) fail("record changed through a FILE line", record);

    for (auto target : {tavrel::platform::Platform::Linux, tavrel::platform::Platform::Windows}) {
        try {
            tavrel::FilePlan plan = tavrel::plan_file_sync(record.path, volume, LOCAL_DEST,
                                                           record.size, record.mtime, target);
            if (!is_inside(plan.target, LOCAL_DEST))
                fail("planned outside the local folder", record);
        } catch (const tavrel::ValueError&) {
            // Refused with an operator message: the volume fails, nothing is written.
        } catch (const tavrel::RuntimeError&) {
            // No local path fits (a name or path beyond the local limits):
            // likewise the volume fails with a message.
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    if (end == std::string_view::npos) return 0;
    const std::string_view volume = input.substr(0, end);
    for (const auto& record : tavrel::parse_scan_output(input.substr(end + 1), volume)) {
        check_record(record, volume);
    }
    return 0;
}
