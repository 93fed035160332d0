#pragma once

// A card's record as the tests need it: the figures that vary, the rest
// plain.

#include <cstdint>
#include <string>

#include "core/card_history.hpp"

namespace tavrel::test {

inline CardRecord sample_card(const std::string& volume, CardResult result, std::int64_t files,
                              std::int64_t bytes, std::int64_t start, std::int64_t end) {
    CardRecord r;
    r.volume = volume;
    r.result = result;
    r.files_copied = files;
    r.bytes_copied = bytes;
    r.started_at = start;
    r.ended_at = end;
    r.ejected = result != CardResult::Failed;
    r.local_folder = "/footage/" + volume;
    return r;
}

}  // namespace tavrel::test
