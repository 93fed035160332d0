/*
 * Tells a stop from a failure by exception type first, then by lower-cased message text.
 */
#include "core/errors.hpp"

#include "core/text_utils.hpp"

namespace tavrel {

bool is_user_interrupt(const std::exception& error) {
    if (!dynamic_cast<const RuntimeError*>(&error)) return false;
    return lower_unicode(error.what()).find("interrupted by user") != std::string::npos;
}

}  // namespace tavrel
