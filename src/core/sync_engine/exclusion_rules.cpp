#include "core/sync_engine/exclusion_rules.hpp"

#include <algorithm>

namespace tavrel {

namespace {

std::string rsync_pattern(const ExclusionRule& rule) {
    std::string pattern(rule.name);
    if (rule.kind == ExclusionKind::NamePrefix) pattern += '*';
    return pattern;
}

bool matches(const ExclusionRule& rule, std::string_view name) {
    if (rule.kind == ExclusionKind::NamePrefix) return name.starts_with(rule.name);
    return name == rule.name;
}

// Calls visit(part) for each relative part of a remote path below its volume
// root until visit answers true. Answers whether `/<volume>/` occurs at all.
template <typename Visit>
bool for_each_relative_part(std::string_view full_path, std::string_view volume_name,
                            Visit&& visit) {
    // The station is a Mac: a backslash is a character of a name there, not
    // a separator, so "A\B" and "A/B" stay two files.
    std::string marker;
    marker.reserve(volume_name.size() + 2);
    marker.append("/").append(volume_name).append("/");
    const auto at = full_path.find(marker);
    if (at == std::string_view::npos) return false;
    std::string_view rest = full_path.substr(at + marker.size());
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        if (!part.empty() && visit(part)) break;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

}  // namespace

std::string find_prune_expression() {
    std::string expression = "\\(";
    bool first = true;
    for (const auto& rule : SYNC_EXCLUSION_RULES) {
        if (rule.kind != ExclusionKind::Folder) continue;
        // Folder names hold no single quote, so plain quoting is enough.
        expression += first ? " -name '" : " -o -name '";
        expression.append(rule.name).append("'");
        first = false;
    }
    return expression + " \\) -prune";
}

std::vector<std::string> rsync_exclude_args() {
    std::vector<std::string> words;
    const auto add = [&](std::string pattern) {
        words.emplace_back("--exclude");
        words.push_back(std::move(pattern));
    };
    for (const auto& rule : SYNC_EXCLUSION_RULES) {
        if (rule.for_rsync) add(rsync_pattern(rule));
    }
    for (const auto& rule : SYNC_EXCLUSION_RULES) {
        if (rule.for_rsync && rule.kind != ExclusionKind::File) add("*/" + rsync_pattern(rule));
    }
    return words;
}

bool is_excluded_entry_name(std::string_view name) {
    if (name.empty()) return true;
    return std::any_of(SYNC_EXCLUSION_RULES.begin(), SYNC_EXCLUSION_RULES.end(),
                       [&](const ExclusionRule& rule) { return matches(rule, name); });
}

std::vector<std::string> relative_volume_parts(std::string_view full_path,
                                               std::string_view volume_name) {
    std::vector<std::string> parts;
    for_each_relative_part(full_path, volume_name, [&](std::string_view part) {
        parts.emplace_back(part);
        return false;
    });
    return parts;
}

bool should_exclude_sync_path(std::string_view full_path, std::string_view volume_name) {
    bool excluded = false;
    for_each_relative_part(full_path, volume_name, [&](std::string_view part) {
        excluded = is_excluded_entry_name(part);
        return excluded;
    });
    return excluded;
}

}  // namespace tavrel
