// The typed events a window builds its dashboard from, against the
// capture-station double: the service's phases, the listing, each card's
// start, progress and end in the order they happen, and the problems that
// keep a cycle from copying.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/app_state.hpp"
#include "core/sync_engine.hpp"
#include "support/engine_fixture.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::EngineEvents;
using test::EngineTest;

const auto* const doubles = ::testing::AddGlobalTestEnvironment(new test::SharedDoubles);

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a phase is added. The final return covers values outside the enumeration.
const char* phase_name(ServicePhase phase) {
    switch (phase) {
        case ServicePhase::Connecting:
            return "connecting";
        case ServicePhase::Scanning:
            return "scanning";
        case ServicePhase::Copying:
            return "copying";
        case ServicePhase::Waiting:
            return "waiting";
        case ServicePhase::Stopping:
            return "stopping";
        case ServicePhase::Stopped:
            return "stopped";
    }
    return "?";
}

// The events of one engine as one line each, in the order they came; a
// card's progress is checked to fall between its start and its end instead
// of being listed, as how often it comes depends on the pace of the copy.
class EventTrail {
public:
    // Each wrapper notes its event and then calls the handler it replaces. The capture copies that
    // handler before the assignment takes effect, so next is the old one and not the wrapper
    // itself. The wrappers hold a pointer to this trail, so it must outlive the engine, and the
    // handlers passed in must be set, as next is called unchecked.
    SyncCallbacks wrap(SyncCallbacks c) {
        c.on_volumes_listed = [this, next = c.on_volumes_listed](const VolumesListed& v) {
            // An empty listing gives "listed " with the trailing space, which the test without
            // cards expects.
            add(fmt::format("listed {}", fmt::join(v.volumes, ",")));
            next(v);
        };
        c.on_card_started = [this, next = c.on_card_started](const CardStarted& s) {
            {
                // The inner block releases the mutex before add locks it again; a std::mutex held
                // twice by one thread is undefined behaviour and typically hangs.
                std::lock_guard lock(_mutex);
                _open_card = s.volume;
            }
            add("started " + s.volume);
            next(s);
        };
        c.on_card_progress = [this, next = c.on_card_progress](const CardProgress& p) {
            {
                std::lock_guard lock(_mutex);
                // Progress before a card's start, after its end or for another card leaves a stray
                // line, and the exact comparison of the lines then fails.
                if (p.job.volume != _open_card) _lines.push_back("stray progress " + p.job.volume);
            }
            next(p);
        };
        c.on_card_finished = [this, next = c.on_card_finished](const CardRecord& card) {
            add(fmt::format("finished {} {}", card.volume, card_result_text(card.result)));
            {
                // From here on no card is open, so any later progress of this card counts as
                // stray.
                std::lock_guard lock(_mutex);
                _open_card.clear();
            }
            next(card);
        };
        c.on_service_state = [this, next = c.on_service_state](const ServiceState& s) {
            // Only the waiting line carries a number, as in "waiting 5"; the other phases are just
            // their name.
            add(s.phase == ServicePhase::Waiting
                    ? fmt::format("{} {}", phase_name(s.phase), s.wait_minutes)
                    : std::string(phase_name(s.phase)));
            next(s);
        };
        c.on_service_problem = [this, next = c.on_service_problem](const ServiceProblem& p) {
            add("problem");
            next(p);
        };
        return c;
    }

    // Returns a copy made under the lock, so the caller's list does not change if more events
    // arrive.
    std::vector<std::string> lines() const {
        std::lock_guard lock(_mutex);
        return _lines;
    }

private:
    void add(std::string line) {
        std::lock_guard lock(_mutex);
        _lines.push_back(std::move(line));
    }

    // Mutable because lines() is const and still has to lock it.
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
    std::string _open_card;
};

class EngineEventsTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // With a fixed clock the end of the wait can be compared exactly instead of within a
        // tolerance.
        options.wall_clock = [] { return WALL_NOW; };
    }

    // The trail is a member of the fixture, so it outlives an engine held by the test body, as
    // wrap requires.
    std::unique_ptr<SyncEngine> make_traced_engine() {
        return make_engine(trail.wrap(events.callbacks()));
    }

    // The last progress of `volume`.
    CardProgress last_progress(const std::string& volume) const {
        // Locks events.mutex itself, so a caller must not already hold it. Without any progress
        // for the volume the result is a default CardProgress.
        std::lock_guard lock(events.mutex);
        CardProgress last;
        for (const auto& p : events.progress)
            if (p.job.volume == volume) last = p;
        return last;
    }

    // Static, so that the clock's lambda can return it without capturing the fixture.
    static inline const std::chrono::system_clock::time_point WALL_NOW =
        std::chrono::system_clock::from_time_t(1765000000);
    EventTrail trail;
};

TEST_F(EngineEventsTest, ACycleTellsItsPhasesTheListingAndEachCardInOrder) {
    station().create_file("/Volumes/CARD_A/DCIM/100CANON/IMG_0001.JPG", "first frame");
    station().create_random_file("/Volumes/CARD_A/DCIM/100CANON/IMG_0002.JPG", 300000, 3);
    station().create_file("/Volumes/CARD_B/CLIP/C0001.MP4", "clip");

    auto engine = make_traced_engine();
    run_cycle(*engine);

    // Scanning is told once after the listing and once more before each card, hence three times
    // for two cards and twice in a row ahead of the first.
    EXPECT_EQ(trail.lines(),
              (std::vector<std::string>{
                  "connecting", "listed CARD_A,CARD_B", "scanning", "scanning", "started CARD_A",
                  "copying", "finished CARD_A copied", "scanning", "started CARD_B", "copying",
                  "finished CARD_B copied", "waiting 5", "stopping", "stopped"}));

    // Each card's last figures are its whole: every file and byte done.
    const struct {
        const char* volume;
        std::int64_t files;
        std::int64_t bytes;
    } cards[] = {{"CARD_A", 2, 300000 + 11}, {"CARD_B", 1, 4}};
    // "first frame" is 11 bytes, so CARD_A comes to 300011 bytes in two files; "clip" makes the 4
    // bytes of CARD_B.
    for (const auto& c : cards) {
        const JobProgress job = last_progress(c.volume).job;
        EXPECT_EQ(job.volume, c.volume);
        EXPECT_EQ(job.files_total, c.files) << c.volume;
        EXPECT_EQ(job.files_done, c.files) << c.volume;
        EXPECT_EQ(job.bytes_total, c.bytes) << c.volume;
        EXPECT_EQ(job.bytes_done, c.bytes) << c.volume;
    }

    // Taken only after the loop above, because last_progress locks the same mutex.
    std::lock_guard lock(events.mutex);
    ASSERT_FALSE(events.states.empty());
    const auto waiting =
        std::find_if(events.states.begin(), events.states.end(),
                     [](const ServiceState& s) { return s.phase == ServicePhase::Waiting; });
    ASSERT_NE(waiting, events.states.end());
    // The five minutes match the "waiting 5" of the trail: 1765000000 plus 300 seconds is
    // 1765000300.
    EXPECT_EQ(waiting->wait_until, WALL_NOW + 5min);
    EXPECT_TRUE(events.problems.empty());
}

TEST_F(EngineEventsTest, EveryCardEndedIsInItsProjectsRecordOfCards) {
    const auto record = card_history_path(get_app_dir(), "shoot");
    // Cards recorded by an earlier test would otherwise stand in the file beside the two of this
    // cycle.
    std::filesystem::remove(record);
    station().create_file("/Volumes/CARD_A/DCIM/100CANON/IMG_0001.JPG", "first frame");
    station().create_file("/Volumes/CARD_B/CLIP/C0001.MP4", "clip");

    auto engine = make_engine();
    run_cycle(*engine);

    const auto cards = events.finished_cards();
    ASSERT_EQ(cards.size(), 2u);
    // Newest first, each as the window was told of it.
    EXPECT_EQ(load_card_history(record), (std::vector<CardRecord>{cards[1], cards[0]}));
    EXPECT_FALSE(cards[0].report_path.empty()) << "recorded with its report";
}

TEST_F(EngineEventsTest, AStationWithoutCardsIsAnEmptyListingAndNoCard) {
    auto engine = make_traced_engine();
    run_cycle(*engine);
    EXPECT_EQ(trail.lines(), (std::vector<std::string>{"connecting", "listed ", "scanning",
                                                       "waiting 5", "stopping", "stopped"}));
}

TEST_F(EngineEventsTest, ACycleThatCannotCopyTellsWhy) {
    // Each case spoils one thing in an otherwise complete setup. A folder of a single space counts
    // as not set, just as a missing one would.
    const struct {
        const char* name;
        void (*change)(RuntimeConfig& config);
        bool station_gone;
        ServiceProblemKind kind;
        const char* detail;  // nullptr: any text
    } cases[] = {
        {"no password", [](RuntimeConfig& c) { c.ssh_password = ""; }, false,
         ServiceProblemKind::CycleSkipped, "incomplete SSH configuration."},
        {"no folder", [](RuntimeConfig& c) { c.local_target_folder = " "; }, false,
         ServiceProblemKind::CycleSkipped, "local target folder is not set."},
        {"station gone", [](RuntimeConfig&) {}, true, ServiceProblemKind::StationUnreachable,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The events are shared by all cases, so without clearing them the second case would find
        // two problems where one is expected. The trail, in contrast, is new for each case.
        events.problems.clear();
        EventTrail cycle_trail;
        auto engine = make_engine(cycle_trail.wrap(events.callbacks()));
        RuntimeConfig cfg = config();
        c.change(cfg);
        engine->set_active_config(cfg);
        // The station is stopped for this one cycle and resumed before any check, so an assertion
        // that ends the test early cannot leave it stopped for later tests.
        if (c.station_gone) station().stop_hard();
        run_cycle(*engine);
        if (c.station_gone) station().resume();

        // Neither a listing nor a scanning phase appears: the cycle gives up before either, then
        // waits its usual five minutes.
        EXPECT_EQ(cycle_trail.lines(),
                  (std::vector<std::string>{"connecting", "problem", "waiting 5", "stopping",
                                            "stopped"}));
        // Declared after the engine and so released before it is destroyed; an event sent during
        // the engine's destruction could otherwise block on this mutex.
        std::lock_guard lock(events.mutex);
        ASSERT_EQ(events.problems.size(), 1u);
        EXPECT_EQ(events.problems[0].kind, c.kind);
        if (c.detail) {
            EXPECT_EQ(events.problems[0].detail, c.detail);
        } else {
            EXPECT_FALSE(events.problems[0].detail.empty());
        }
    }
}

}  // namespace
}  // namespace tavrel
