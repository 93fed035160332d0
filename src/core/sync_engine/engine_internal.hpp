#pragma once

// Pieces shared by the engine's concerns but not part of its interface.

#include <string>
#include <string_view>

#include "core/sync_engine.hpp"
#include "core/text_utils.hpp"
#include "core/utf8_text.hpp"

namespace tavrel::engine_detail {

// Reads a text member of a runtime configuration; a missing or non-text
// member reads as empty.
std::string config_text(const RuntimeConfig& config, const char* key);
inline std::string trimmed(std::string_view text) { return strip_unicode(text); }

// Make a blocked call on the handle fail promptly; safe from any thread.
// Freeing stays with the thread that owns the handle.
void abort_ssh_handle(ssh::Session& session) noexcept;
void abort_ssh_handle(ssh::Sftp& sftp) noexcept;

}  // namespace tavrel::engine_detail
