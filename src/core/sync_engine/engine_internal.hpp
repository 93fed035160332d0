#pragma once

// Pieces shared by the engine's concerns but not part of its interface.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sync_engine.hpp"
#include "core/sync_engine/ssh_settings.hpp"
#include "core/text_utils.hpp"

namespace tavrel::engine_detail {

inline std::string trimmed(std::string_view text) { return strip_unicode(text); }

// One line for the diagnostics log. A log that cannot be written (its folder
// gone, the disk full) costs the line, never the operation that wrote it.
void diagnostic_line(std::string_view message, std::string_view source, std::string_view level);

// Runs `action` when the scope ends, on every path.
template <typename Action>
struct AtScopeEnd {
    Action action;
    ~AtScopeEnd() { action(); }
};
template <typename Action>
AtScopeEnd(Action) -> AtScopeEnd<Action>;

// Raises a shared counter to `value` unless it is already higher.
inline void raise_to(std::atomic<std::int64_t>& counter, std::int64_t value) {
    for (auto seen = counter.load(); seen < value && !counter.compare_exchange_weak(seen, value);) {
    }
}

}  // namespace tavrel::engine_detail
