#pragma once

// Records what an engine tells its window through the eight hooks.

#include <mutex>
#include <string>
#include <vector>

#include "core/sync_engine.hpp"

namespace tavrel::test {

struct EngineEvents {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<bool> connection;
    std::vector<double> file_percent;
    std::vector<double> total_percent;
    std::vector<ActivationResult> activations;
    std::vector<EjectResult> ejects;
    std::vector<int> waits_started;
    int waits_cleared = 0;

    SyncCallbacks callbacks() {
        SyncCallbacks c;
        c.on_log = [this](const std::string& line) { add(lines, line); };
        c.on_connection_status = [this](bool connected) { add(connection, connected); };
        c.on_file_progress = [this](double p) { add(file_percent, p); };
        c.on_total_progress = [this](double p) { add(total_percent, p); };
        c.on_activation_complete = [this](const ActivationResult& r) { add(activations, r); };
        c.on_eject_complete = [this](const EjectResult& r) { add(ejects, r); };
        c.on_interval_wait_started = [this](int minutes) { add(waits_started, minutes); };
        c.on_interval_wait_cleared = [this] {
            std::lock_guard lock(mutex);
            ++waits_cleared;
        };
        return c;
    }

    // The log lines without their "[HH:MM:SS] " prefix.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& line : lines) out.push_back(line.size() > 11 ? line.substr(11) : line);
        return out;
    }

private:
    template <typename T, typename V>
    void add(std::vector<T>& list, V&& value) {
        std::lock_guard lock(mutex);
        list.push_back(std::forward<V>(value));
    }
};

}  // namespace tavrel::test
