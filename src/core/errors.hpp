#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tavrel {

// A configuration problem the operator can fix. what() is shown unchanged.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An engine failure with a complete operator-facing message.
class RuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether `error` is the RuntimeError a stop raises ("... interrupted by
// user ...", in any case).
bool is_user_interrupt(const std::exception& error);

}  // namespace tavrel
