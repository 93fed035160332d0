/*
 * Chooses a local name for each part of a card file's path and changes it only when the
 * destination refuses it, it does not fit, or another card file already holds it.
 * LocalNamer::target_for walks the parts: _accepted decides whether a name can stay,
 * safe_local_name builds a replacement that carries a hash, and the finished path is claimed.
 * Probe answers and claims last between calls, so the first file to claim a name keeps it and
 * later ones give way.
 */
#include "core/local_names.hpp"

#include <fmt/format.h>

#include <QString>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/errors.hpp"
#include "core/text_utils.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view WINDOWS_REFUSED_CHARACTERS = "<>:\"/\\|?*";
// Suffixes longer than this are no extension worth keeping apart.
constexpr std::size_t LONGEST_KEPT_SUFFIX = 16;
constexpr std::size_t HASH_DIGITS = 8;

// The length of the well-formed UTF-8 character that starts with `lead`.
std::size_t char_length(unsigned char lead) {
    // A continuation byte would be counted as a lead byte here, so callers step from character to
    // character through text that decode_lossy has repaired.
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

bool is_refused_character(unsigned char c) {
    // Bytes of 0x80 and above pass, so multi-byte characters survive a byte-by-byte replacement.
    return c < 0x20 || WINDOWS_REFUSED_CHARACTERS.find(static_cast<char>(c)) != std::string::npos;
}

bool is_device_name(std::string_view name) {
    // Windows ignores the extension and blanks before it.
    static constexpr std::array<std::string_view, 32> devices = {
        "CON",         "PRN",        "AUX",         "NUL",         "CONIN$",      "CONOUT$",
        "COM0",        "COM1",       "COM2",        "COM3",        "COM4",        "COM5",
        "COM6",        "COM7",       "COM8",        "COM9",        "LPT0",        "LPT1",
        "LPT2",        "LPT3",       "LPT4",        "LPT5",        "LPT6",        "LPT7",
        "LPT8",        "LPT9",       "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3", "LPT\xC2\xB9",
        "LPT\xC2\xB2", "LPT\xC2\xB3"};
    // Cuts at the first dot: "con.tar.gz" leaves "CON" and is refused, while "console.txt" leaves
    // "CONSOLE" and is not.
    std::string stem = utf8::ascii_upper(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    return std::find(devices.begin(), devices.end(), stem) != devices.end();
}

// FNV-1a: the same digits on every platform and in every build.
std::string name_hash(std::string_view name) {
    // The product wraps at 32 bits as the hash requires. Any change to these steps changes the
    // local names of files that are already stored.
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return fmt::format("{:08x}", hash);
}

std::string without_refused_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) out += is_refused_character(static_cast<unsigned char>(c)) ? '_' : c;
    return out;
}

// The longest start of well-formed `text` that is at most `max_length` long.
std::string_view first_within(std::string_view text, std::size_t max_length,
                              const LocalNameRules& rules) {
    std::size_t end = 0;
    std::size_t length = 0;
    while (end < text.size()) {
        const std::size_t bytes = char_length(static_cast<unsigned char>(text[end]));
        // UTF-16 writes a character of four UTF-8 bytes as a surrogate pair, hence 2.
        const std::size_t units = rules.utf16_lengths ? (bytes == 4 ? 2 : 1) : bytes;
        // Stops before a character that would be split. Counted in bytes, "aéb" cut to 3 gives
        // "aé", and cut to 2 gives "a".
        if (length + units > max_length) break;
        length += units;
        end += bytes;
    }
    return text.substr(0, end);
}

// Windows naming rules on top of the defaults. may_be_refused applies them on every platform to
// find the names worth a probe.
LocalNameRules portable_rules() {
    LocalNameRules rules;
    rules.windows_names = true;
    return rules;
}

}  // namespace

LocalNameRules local_name_rules(platform::Platform platform) {
    LocalNameRules rules;
    switch (platform) {
        case platform::Platform::Windows:
            rules.windows_names = true;
            rules.utf16_lengths = true;
            // MAX_PATH less the terminating null.
            rules.max_path_length = 259;
            break;
        case platform::Platform::MacOS:
            // PATH_MAX less the terminating null: 1024 here, 4096 on Linux.
            rules.max_path_length = 1023;
            break;
        case platform::Platform::Linux:
            rules.max_path_length = 4095;
            break;
    }
    return rules;
}

std::size_t name_length(std::string_view text, const LocalNameRules& rules) {
    if (!rules.utf16_lengths) return text.size();
    // Repaired first because char_length relies on proper lead bytes.
    const std::string decoded = utf8::decode_lossy(text);
    std::size_t units = 0;
    for (std::size_t at = 0; at < decoded.size();) {
        const std::size_t bytes = char_length(static_cast<unsigned char>(decoded[at]));
        units += bytes == 4 ? 2 : 1;
        at += bytes;
    }
    return units;
}

NameTrouble name_trouble(std::string_view name, const LocalNameRules& rules) {
    // Refused under all rules: a slash would split the name into two parts, and a null would end
    // it early in C calls.
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return NameTrouble::Character;
    }
    if (rules.windows_names) {
        const bool refused_character =
            !is_valid_utf8(name) || std::any_of(name.begin(), name.end(), [](char c) {
                return is_refused_character(static_cast<unsigned char>(c));
            });
        if (refused_character) return NameTrouble::Character;
        // Windows drops these endings, so "A." and "A" would meet in one file.
        if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
            return NameTrouble::TrailingDotOrSpace;
        }
        if (is_device_name(name)) return NameTrouble::DeviceName;
    }
    if (name_length(name, rules) > rules.max_name_length) return NameTrouble::TooLong;
    return NameTrouble::None;
}

bool may_be_refused(std::string_view name) {
    return name_trouble(name, portable_rules()) != NameTrouble::None;
}

std::string safe_local_name(std::string_view name, std::size_t max_length,
                            const LocalNameRules& rules) {
    const std::string text = utf8::decode_lossy(name);
    std::string_view stem = text;
    std::string_view suffix;
    const auto dot = text.rfind('.');
    // A dot at either end starts no extension: ".profile" and "clip." are all stem. The limit
    // counts the dot, so at most 15 bytes may follow it.
    if (dot != std::string::npos && dot != 0 && dot != text.size() - 1 &&
        text.size() - dot <= LONGEST_KEPT_SUFFIX) {
        stem = std::string_view(text).substr(0, dot);
        suffix = std::string_view(text).substr(dot);
    }
    std::string clean_suffix = without_refused_characters(suffix);
    // The stem ends in the hash; only the suffix can end the name badly.
    for (auto it = clean_suffix.rbegin(); it != clean_suffix.rend() && (*it == '.' || *it == ' ');
         ++it) {
        *it = '_';
    }
    // Hashes the card's name, not the cleaned one: "a:b" and "a?b" both clean to "a_b" but get
    // different tags.
    const std::string tag = "~" + name_hash(name);

    const std::size_t tag_length = tag.size();
    std::size_t suffix_length = name_length(clean_suffix, rules);
    // An empty result says that not even the tag fits; target_for turns it into an error.
    if (tag_length > max_length) return {};
    // The suffix gives way before the tag, because the tag is what keeps names apart.
    if (tag_length + suffix_length > max_length) {
        clean_suffix.clear();
        suffix_length = 0;
    }
    const std::string clean_stem = without_refused_characters(stem);
    // With a limit of 20, "interview:day1.mp4" has 9 for the tag and 4 for ".mp4", which leaves 7:
    // "intervi", the tag, ".mp4".
    const std::string_view kept =
        first_within(clean_stem, max_length - tag_length - suffix_length, rules);
    return std::string(kept) + tag + clean_suffix;
}

std::string portable_name_text(std::string_view text) { return without_refused_characters(text); }

std::string folded_name(std::string_view text, const platform::NameFolding& folding) {
    // Returned byte for byte; a trip through QString would alter ill-formed text.
    if (!folding.letter_case && !folding.normalisation) return std::string(text);
    QString name = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // Decomposed first, so that a letter and its accent fold as one name
    // whichever form the card wrote.
    if (folding.normalisation) name = name.normalized(QString::NormalizationForm_D);
    if (folding.letter_case) {
        name = name.toCaseFolded();
        // Folding may compose or split again ("ǅ" and friends); settle it.
        if (folding.normalisation) name = name.normalized(QString::NormalizationForm_D);
    }
    const QByteArray bytes = name.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// ---------------------------------------------------------------------------
// LocalNamer

LocalNamer::LocalNamer(fs::path local_dest, LocalNameRules rules, Probe probe,
                       platform::NameFolding folding)
    : _local_dest(std::move(local_dest)),
      _rules(rules),
      _probe(std::move(probe)),
      _folding(folding) {}

bool LocalNamer::_accepted(const std::string& part) {
    // Windows refuses exactly what its rules say, whatever the drive.
    if (_rules.windows_names) return name_trouble(part, _rules) == NameTrouble::None;
    // A name that breaks no portable rule skips the probe. The others are probed once and the
    // answer is reused.
    if (!may_be_refused(part)) return true;
    if (const auto known = _answers.find(part); known != _answers.end()) return known->second;
    // Anything but a clear refusal keeps the card's name.
    const bool accepted = _probe(_local_dest, part) != platform::NameProbe::Refused;
    _answers.emplace(part, accepted);
    return accepted;
}

std::string LocalNamer::_key(const fs::path& path) const {
    // Relative to the destination, so folding touches only the part that the card names.
    const auto relative = path.lexically_relative(_local_dest).generic_u8string();
    return folded_name(
        std::string_view(reinterpret_cast<const char*>(relative.data()), relative.size()),
        _folding);
}

bool LocalNamer::taken_by_other(const fs::path& path, std::string_view card_path) const {
    const auto claim = _claims.find(_key(path));
    // A file's own earlier claim does not count, so asking again for the same card path gives no
    // clash.
    return claim != _claims.end() && claim->second != card_path;
}

void LocalNamer::claim(const fs::path& path, const std::string& card_path) {
    // emplace leaves an existing claim with its first owner.
    _claims.emplace(_key(path), card_path);
}

LocalNamer::Target LocalNamer::target_for(const std::vector<std::string>& parts) {
    std::string card_path;
    for (const auto& part : parts) card_path += (card_path.empty() ? "" : "/") + part;
    const auto too_long = [&] {
        return RuntimeError(fmt::format(
            "Cannot store {} in {}: the local path would be longer than the file system "
            "allows. Choose a shorter Local Sync Folder.",
            card_path, platform::path_to_utf8(_local_dest)));
    };
    Target target{_local_dest, false, card_path};
    std::size_t used = name_length(platform::path_to_utf8(_local_dest), _rules);
    // A portable safe name fits every common file system's name limit.
    const std::size_t name_limit = std::min<std::size_t>(_rules.max_name_length, 255);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const bool last = i + 1 == parts.size();
        std::string local = _accepted(part) ? part : safe_local_name(part, name_limit, _rules);
        // Must come before the subtraction below, which is unsigned and would wrap. With 200 used
        // of 259, room is 58.
        if (used + 1 >= _rules.max_path_length) throw too_long();
        const std::size_t room = _rules.max_path_length - used - 1;
        // Only the file's own name is shortened to fit the path; a folder
        // name must stay the same for every file inside it.
        if (last && name_length(local, _rules) > room) {
            // Starts again from the card's name, so the hash stays that of the original.
            local = safe_local_name(part, std::min(room, name_limit), _rules);
        }
        // Another card file already has this name as the destination sees
        // it: the safe name carries a hash of this file's own name, so it
        // differs from the other file's name under any folding.
        if (last && local == part &&
            taken_by_other(target.path / platform::path_from_utf8(local), card_path)) {
            local = safe_local_name(part, std::min(room, name_limit), _rules);
        }
        // Also catches a folder name that does not fit, since only the last part was shortened.
        if (local.empty() || name_length(local, _rules) > room) throw too_long();
        target.renamed = target.renamed || local != part;
        target.path /= platform::path_from_utf8(local);
        // The extra 1 is the separator.
        used += 1 + name_length(local, _rules);
    }
    // A replacement name was not checked against the claims above. If it meets another file's
    // path, this stops the copy instead of letting two card files share one target.
    if (taken_by_other(target.path, card_path)) {
        throw RuntimeError(fmt::format(
            "Cannot store {} in {}: its local name {} is already given to another card file.",
            card_path, platform::path_to_utf8(_local_dest),
            platform::path_to_utf8(target.path.lexically_relative(_local_dest))));
    }
    // Claimed last, so a path that was rejected leaves no claim behind.
    claim(target.path, card_path);
    return target;
}

std::string stored_as_line(std::string_view card_path, std::string_view local_path) {
    return fmt::format("Stored {} as {}: the local file system cannot hold the card's name.",
                       card_path, local_path);
}

}  // namespace tavrel
