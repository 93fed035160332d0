#include "core/platform/platform.hpp"
