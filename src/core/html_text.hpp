#pragma once

// Text placed into an HTML page (the offload report, the reporting double's
// pages): well-formed UTF-8 with the markup characters written as
// character references.

#include <string>
#include <string_view>

namespace tavrel {

// Ill-formed sequences become U+FFFD; &, <, >, " and ' become references, so
// the result is safe inside an element and inside a quoted attribute.
std::string html_escape(std::string_view text);

}  // namespace tavrel
