#pragma once

// The process's environment, read as UTF-8 on every system.

#include <optional>
#include <string>

namespace tavrel::platform {

// A variable of the process's environment as UTF-8, or nothing when it is
// not set. Windows keeps the environment in UTF-16 and gives the narrow
// getenv() only a copy in the ANSI code page, in which a name such as
// "カード" is lost; the variable is read wide there.
std::optional<std::string> environment_variable(const std::string& name);

}  // namespace tavrel::platform
