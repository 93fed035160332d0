/*
 * Each callback appends its value to a list, or raises a counter, under one mutex and then wakes
 * the waiting threads. A test hands callbacks() to an engine or a card rig, blocks in wait_until()
 * or wait_for_line() until the events it needs have arrived, and then reads the lists. Nothing is
 * cleared between runs, so later events add to earlier ones. The callbacks keep a pointer to this
 * object, which must therefore outlive whatever may still call them.
 */
#pragma once

// Records what an engine tells its window through its hooks.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/sync_engine.hpp"

namespace tavrel::test {

struct EngineEvents {
    // Guards the lists and the counter below. They are public, so a test that reads one directly
    // while an engine may still report has to hold this lock itself.
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<bool> connection;
    std::vector<double> file_percent;
    std::vector<double> total_percent;
    std::vector<ActivationResult> activations;
    std::vector<EjectResult> ejects;
    std::vector<int> waits_started;
    int waits_cleared = 0;
    std::vector<CardRecord> cards;
    std::vector<VolumesListed> listings;
    std::vector<CardStarted> cards_started;
    std::vector<CardProgress> progress;
    std::vector<ServiceState> states;
    std::vector<ServiceProblem> problems;

    SyncCallbacks callbacks() {
        SyncCallbacks c;
        c.on_log = [this](const std::string& line) { add(lines, line); };
        c.on_connection_status = [this](bool connected) { add(connection, connected); };
        c.on_file_progress = [this](double p) { add(file_percent, p); };
        c.on_total_progress = [this](double p) { add(total_percent, p); };
        c.on_activation_complete = [this](const ActivationResult& r) { add(activations, r); };
        c.on_eject_complete = [this](const EjectResult& r) { add(ejects, r); };
        c.on_interval_wait_started = [this](int minutes) { add(waits_started, minutes); };
        c.on_card_finished = [this](const CardRecord& card) { add(cards, card); };
        c.on_volumes_listed = [this](const VolumesListed& v) { add(listings, v); };
        c.on_card_started = [this](const CardStarted& s) { add(cards_started, s); };
        c.on_card_progress = [this](const CardProgress& p) { add(progress, p); };
        c.on_service_state = [this](const ServiceState& s) { add(states, s); };
        c.on_service_problem = [this](const ServiceProblem& p) { add(problems, p); };
        c.on_interval_wait_cleared = [this] {
            {
                // This event carries no value to store, so the lock, change and wake-up of add()
                // are repeated here for a plain counter.
                std::lock_guard lock(mutex);
                ++waits_cleared;
            }
            changed.notify_all();
        };
        return c;
    }

    // Waits until `ready(*this)` holds (called with the lock held), at most
    // `limit`; false when it never did.
    template <typename Ready>
    bool wait_until(Ready ready, std::chrono::seconds limit = std::chrono::seconds(120)) {
        // The condition is tested before the first wait, so events recorded earlier count too.
        // `ready` must read the fields directly: messages(), finished_cards() and the like lock
        // the same non-recursive mutex and would deadlock.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return ready(*this); });
    }

    // Waits for a log line whose message (without its time) is `message`.
    bool wait_for_line(const std::string& message,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
        return wait_until(
            [&](const EngineEvents& e) {
                // The prefix "[12:34:56] " is 11 characters long, so comparing from index 11 needs
                // the whole rest of the line to match. A line with nothing after its prefix does
                // not match, even for an empty message.
                for (const auto& line : e.lines)
                    if (line.size() > 11 && line.compare(11, std::string::npos, message) == 0)
                        return true;
                return false;
            },
            limit);
    }

    // Whether a log line's message holds `part` anywhere.
    bool has_line_containing(const std::string& part) const {
        for (const auto& message : messages())
            if (message.find(part) != std::string::npos) return true;
        return false;
    }

    // Take this count before starting a cycle and wait for a larger one: with 1 wait already
    // recorded, the new cycle has ended once there are 2.
    std::size_t waits_started_count() const {
        std::lock_guard lock(mutex);
        return waits_started.size();
    }

    std::vector<CardRecord> finished_cards() const {
        std::lock_guard lock(mutex);
        return cards;
    }

    // The log lines without their "[HH:MM:SS] " prefix.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& line : lines) out.push_back(line.size() > 11 ? line.substr(11) : line);
        return out;
    }

private:
    std::condition_variable changed;

    template <typename T, typename V>
    void add(std::vector<T>& list, V&& value) {
        {
            std::lock_guard lock(mutex);
            list.push_back(std::forward<V>(value));
        }
        // Called after the lock is released, so a woken thread need not block on it again. All
        // waiters are woken because each may be waiting for a different condition.
        changed.notify_all();
    }
};

}  // namespace tavrel::test
