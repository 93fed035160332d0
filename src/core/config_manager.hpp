#pragma once

// Project profiles, application state and runtime configuration. One header
// per concern; this one brings them together for the programs.

#include "core/config/app_state.hpp"
#include "core/config/destinations.hpp"
#include "core/config/profile_file.hpp"
#include "core/config/runtime_config.hpp"
