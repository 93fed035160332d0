#pragma once

// A fixture for engine tests that copy from the capture-station double and
// report to the reporting double. One station and one reporting server serve
// a whole test program: register SharedDoubles once with
//
//   const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);
//
// and derive the tests from EngineTest. HOME, TMPDIR and the app folder point
// into temporary folders for the whole program.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/card_rig.hpp"
#include "support/engine_events.hpp"
#include "support/reporting_double.hpp"
#include "support/station_double.hpp"
#include "support/test_env.hpp"

namespace tavrel::test {

class SharedDoubles : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    // Null when the station cannot run here; skip_reason() says why.
    static StationDouble* station();
    static const std::string& skip_reason();
    static ReportingDouble& reporting();
    static const std::filesystem::path& home();
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static StationDouble& station() { return *SharedDoubles::station(); }
    static ReportingDouble& server() { return SharedDoubles::reporting(); }

    // A runtime configuration for the station, reporting to the double and
    // copying into local_root().
    RuntimeConfig config() const;
    const std::filesystem::path& local_root() const { return _local_root; }
    // Where a file of volume CARD lands.
    std::filesystem::path local_file(const std::string& volume, const std::string& relative) const {
        return _local_root / volume / relative;
    }

    // An engine with `callbacks` (default: the recorder), the options and
    // config().
    std::unique_ptr<SyncEngine> make_engine();
    std::unique_ptr<SyncEngine> make_engine(SyncCallbacks callbacks);
    // What the engine would give a card, for the tests of one card's
    // transfer alone: the recorder's hooks and the options.
    std::unique_ptr<CardRig> make_rig();

    // One cycle of the service: started, run until it waits for the next
    // scan, stopped.
    template <typename Engine>
    void run_cycle(Engine& engine) {
        const std::size_t waits = events.waits_started_count();
        engine.start();
        EXPECT_TRUE(events.wait_until([waits](const EngineEvents& e) {
            return e.waits_started.size() > waits;
        })) << "the cycle never ended";
        engine.stop();
    }

    // The requests the reporting double received, by path, in order; with
    // `progress` false the progress reports are left out.
    std::vector<std::string> request_paths(bool progress = true) const;
    // Every file below `folder`, relative, with "/" between parts, sorted;
    // the manifests and offload reports left out.
    static std::vector<std::string> files_below(const std::filesystem::path& folder);

    EngineEvents events;
    SyncEngineOptions options;

private:
    std::unique_ptr<TempDir> _scratch;
    std::filesystem::path _local_root;
};

}  // namespace tavrel::test
