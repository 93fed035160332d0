#pragma once

// The window runs once per application directory; a second start says so
// and goes away.

#include "core/instance_lock.hpp"

namespace tavrel::app {

class UiServices;

inline constexpr const char* ALREADY_RUNNING_TITLE = "Tavrel is already running";

// Takes `lock`; when another window or `tavrel-cli sync` holds it, tells the
// operator in a message box and answers false.
bool claim_single_instance(InstanceLock& lock, UiServices& ui);

}  // namespace tavrel::app
