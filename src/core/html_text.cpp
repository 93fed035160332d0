/*
 * Repairs the text to well-formed UTF-8, then replaces the five markup characters in one pass.
 */
#include "core/html_text.hpp"

#include "core/text_utils.hpp"

namespace tavrel {

std::string html_escape(std::string_view text) {
    std::string out;
    // Bytes of multi-byte characters are 0x80 or above, so none of them matches a case below.
    for (const char c : utf8::decode_lossy(text)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace tavrel
