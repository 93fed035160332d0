/*
 * Keeps one set of doubles in a function-local static and lends it to the tests in turn.
 * SharedDoubles fills the set before the first test and takes it down after the last. EngineTest
 * gives each test a fresh scratch folder and, once the test is over, undoes what it did to the
 * shared station, so tests do not depend on their order. Engines and rigs made here report to the
 * fixture's recorder unless a test passes callbacks of its own.
 */
#include "support/engine_fixture.hpp"

#include <algorithm>
#include <fstream>

namespace tavrel::test {

namespace fs = std::filesystem;

namespace {

// After SetUp either `station` is set and `skip_reason` is empty, or `station` is null and
// `skip_reason` tells why.
struct Shared {
    std::unique_ptr<TempDir> home;
    std::unique_ptr<TempDir> tmp;
    std::unique_ptr<StationDouble> station;
    std::unique_ptr<ReportingDouble> reporting;
    std::string skip_reason;
};

Shared& shared() {
    static Shared instance;
    return instance;
}

void empty_folder(const fs::path& folder) {
    // A folder that does not exist gives an empty loop, and entries that cannot be removed are
    // passed over without an error.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        // A test may have taken every permission away from a station file.
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(entry.path(), ignored);
    }
}

}  // namespace

void SharedDoubles::SetUp() {
    Shared& s = shared();
    s.home = std::make_unique<TempDir>("tavrel-engine-home");
    s.tmp = std::make_unique<TempDir>("tavrel-engine-tmp");
    set_env("HOME", s.home->path().string());
    set_env("TMPDIR", s.tmp->path().string());
    set_env("TAVREL_APP_DIR", (s.home->path() / "app").string());
    // Made before the early return below, so reporting() can be used even where the station cannot
    // run.
    s.reporting = std::make_unique<ReportingDouble>();
    s.skip_reason = StationDouble::unavailable_reason();
    if (!s.skip_reason.empty()) return;
    s.station = std::make_unique<StationDouble>();
    try {
        s.station->start();
    } catch (const std::exception& e) {
        // A station that fails to start makes the engine tests skip instead of fail. Dropping the
        // object makes station() return null, as on a system without one.
        s.skip_reason = std::string("station double did not start: ") + e.what();
        s.station.reset();
    }
}

void SharedDoubles::TearDown() {
    Shared& s = shared();
    // The doubles go before the folders they may be using, and TMPDIR is changed before its folder
    // is removed.
    s.station.reset();
    s.reporting.reset();
    set_env("TMPDIR", std::nullopt);
    s.tmp.reset();
    s.home.reset();
}

StationDouble* SharedDoubles::station() { return shared().station.get(); }
const std::string& SharedDoubles::skip_reason() { return shared().skip_reason; }
// This and home() dereference their pointers, so they may be called only between SetUp and
// TearDown of the environment.
ReportingDouble& SharedDoubles::reporting() { return *shared().reporting; }
const fs::path& SharedDoubles::home() { return shared().home->path(); }

void EngineTest::SetUp() {
    // Must come first: station() in the next lines dereferences a pointer that is null when there
    // is a skip reason.
    if (!SharedDoubles::skip_reason().empty()) GTEST_SKIP() << SharedDoubles::skip_reason();
    // A test that took the station down leaves it for the next one to revive.
    if (!station().running()) station().resume();
    server().reset();
    _scratch = std::make_unique<TempDir>("tavrel-engine-test");
    _local_root = _scratch->path() / "out" / "footage";
    fs::create_directories(_local_root);
    // Both files lie in the test's own scratch folder, so host keys saved by one test do not reach
    // the next.
    options.known_hosts_path = _scratch->path() / "known_hosts";
    options.system_ssh_known_hosts_path = _scratch->path() / "known_hosts_system";
}

void EngineTest::TearDown() {
    // GoogleTest runs TearDown even after a skipped SetUp, when there may be no station to
    // restore.
    if (IsSkipped()) return;
    if (!station().running()) station().resume();
    // These settings are put back whether or not the test changed them, since the same station
    // serves the next test.
    station().set_command_delay(std::chrono::seconds(0));
    station().set_eject_failure(false);
    station().thaw_sessions();
    if (!fs::exists(station().root() / "Volumes")) station().restore_volumes_folder();
    empty_folder(station().root() / "Volumes");
    empty_folder(station().root() / "Ejected");
    _scratch.reset();
}

RuntimeConfig EngineTest::config() const {
    return {.license_id = "PRJ-7",
            .profile_name = "Shoot",
            .remote_ip = station().address(),
            .ssh_username = station().user(),
            .ssh_password = station().password(),
            .check_interval_mins = 5,
            .saas_api_url = server().base_url(),
            .local_target_folder = _local_root.string(),
            .profile_id = "shoot"};
}

std::unique_ptr<SyncEngine> EngineTest::make_engine() { return make_engine(events.callbacks()); }

std::unique_ptr<SyncEngine> EngineTest::make_engine(SyncCallbacks callbacks) {
    auto engine = std::make_unique<SyncEngine>(std::move(callbacks), options);
    engine->set_active_config(config());
    return engine;
}

// The rig holds its own copy of `options`, so a test has to change them before this call.
std::unique_ptr<CardRig> EngineTest::make_rig() {
    return std::make_unique<CardRig>(events.callbacks(), options);
}

std::vector<std::string> EngineTest::request_paths(bool progress) const {
    std::vector<std::string> paths;
    for (const auto& request : server().requests()) {
        if (progress || request.path != "/api/session/progress") paths.push_back(request.path);
    }
    return paths;
}

std::vector<std::string> EngineTest::files_below(const fs::path& folder) {
    std::vector<std::string> files;
    std::error_code ignored;
    // A missing folder yields an empty list, because the iterator then starts at its end.
    for (auto it = fs::recursive_directory_iterator(folder, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory() && it->path().filename() == "ascmhl") {
            // Keeps the walk from entering the folder; `continue` alone would skip just the
            // folder's own entry.
            it.disable_recursion_pending();
            continue;
        }
        // The card's offload report has tests of its own.
        const std::string name = it->path().filename().string();
        // Both ends of the name must match, at any depth: "tavrel_report_1.html" is left out,
        // "tavrel_report_1.txt" is listed.
        if (name.starts_with("tavrel_report_") && name.ends_with(".html")) continue;
        if (!it->is_directory()) files.push_back(it->path().lexically_relative(folder).string());
    }
    // Directory iteration has no fixed order, so sorting lets tests compare with a literal list.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace tavrel::test
