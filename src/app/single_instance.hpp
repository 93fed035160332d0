#pragma once

// The window runs once per application directory; a second start says so
// and goes away.

#include <optional>

#include "app/operator_messages.hpp"
#include "core/instance_lock.hpp"

namespace tavrel::app {

class UiServices;

inline constexpr const char* ALREADY_RUNNING_TITLE = "Tavrel is already running";

// Takes `lock`; when another window or `tavrel-cli sync` holds it, tells the
// operator in a message box and answers false. A lock file that cannot be
// made at all (an unwritable application folder) is no sign of another
// Tavrel: the answer is true and `problem`, when given, says what is wrong.
bool claim_single_instance(InstanceLock& lock, UiServices& ui,
                           std::optional<OperatorMessage>* problem = nullptr);

}  // namespace tavrel::app
