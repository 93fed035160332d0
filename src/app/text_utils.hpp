#pragma once

// Small text helpers of the window: trimming, joining, and reading a text
// member of a configuration record.

#include <QString>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::app {

// White space removed from both ends.
std::string strip(std::string_view text);
// Stripped, then every trailing "/" removed.
std::string strip_url(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The member `key` of `record` as text: empty when absent, null, false, zero
// or empty; numbers in their decimal form; other values as JSON.
std::string json_text(const nlohmann::ordered_json& record, const std::string& key);

// A path from a chooser's answer, as UTF-8 on every platform.
std::filesystem::path to_path(const QString& text);

}  // namespace tavrel::app
