#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// Shell quoting for the capture station: a word of only ASCII letters, digits
// and _@%+=:,./- stays as it is; an empty word becomes ''; anything else goes
// in single quotes with each inner quote written '"'"'.
std::string quote_posix_shell(std::string_view word);

}  // namespace tavrel
