#pragma once

// Local names for card files that the local file system will not hold.
//
// A capture station's drive may carry names that a workstation's disk, or an
// exFAT shuttle drive, refuses: "Clip?01.MOV", "Take:2.MOV", "CON.txt", a name
// longer than the local limit. Such a file is stored beside where it belongs
// under a safe name made from the card's name: the refused characters become
// "_" and a short hash of the original name goes before the extension, so the
// same card name always gets the same local name and two different card
// names cannot meet at one local name by accident.
//
// A destination that ignores letter case or Unicode normalisation takes
// "A.MOV" and "a.mov" for one name. The namer keys every name it hands out
// by the destination's folding, and the second card file whose name folds
// onto a name already handed out gets its safe name, so that no two card
// files ever share a local file, staged or final.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/name_probe.hpp"
#include "core/platform/platform.hpp"

namespace tavrel {

// What a local file system is known to take, before asking it.
struct LocalNameRules {
    // Windows refuses the characters < > : " / \ | ? * and the control
    // characters, drops trailing dots and spaces, and maps device names such
    // as CON or COM1 (with any extension) to devices.
    bool windows_names = false;
    // Lengths counted in UTF-16 code units (Windows) or in UTF-8 bytes.
    bool utf16_lengths = false;
    std::size_t max_name_length = 255;
    std::size_t max_path_length = 4095;
};

LocalNameRules local_name_rules(platform::Platform platform = platform::current_platform());

// Why the rules refuse a name, if they do.
enum class NameTrouble { None, Character, TrailingDotOrSpace, DeviceName, TooLong };
NameTrouble name_trouble(std::string_view name, const LocalNameRules& rules);

// Whether some file system in common use would refuse the name: what the
// Windows rules refuse, or a name over 255 bytes. Only such names are worth
// asking the local file system about.
bool may_be_refused(std::string_view name);

// Length of a name or path text under the rules' way of counting.
std::size_t name_length(std::string_view text, const LocalNameRules& rules);

// The safe form of a card name, at most `max_length` long (counted as the
// rules count); accepted by the Windows rules and so by every file system
// in common use. Empty when not even the hash fits.
//   "Clip?01.MOV" -> "Clip_01~<8 hex digits>.MOV"
std::string safe_local_name(std::string_view name, std::size_t max_length,
                            const LocalNameRules& rules);

// The text with every character some file system in common use refuses in a
// name (the Windows set, "/" and the control characters) replaced by "_".
std::string portable_name_text(std::string_view text);

// The key under which a destination with `folding` files a name: two texts
// with the same key are one name there.
std::string folded_name(std::string_view text, const platform::NameFolding& folding);

// Maps the parts of a card path below its volume root to local parts, once
// per volume: a part the rules refuse, or one that may be refused and that
// the local file system refuses when asked, gets its safe name. The answers
// are kept, so each distinct name is asked about once.
class LocalNamer {
public:
    // Asks the file system whether `name` can be created in `folder`.
    using Probe = std::function<platform::NameProbe(const std::filesystem::path& folder,
                                                    std::string_view name)>;

    LocalNamer(std::filesystem::path local_dest, LocalNameRules rules, Probe probe,
               platform::NameFolding folding = {});

    struct Target {
        std::filesystem::path path;  // local_dest joined with the local parts
        bool renamed = false;        // some local part differs from the card's
        std::string card_path;       // the card's parts, "/" between them
    };

    // The local path of the card file at `parts`, handed out to it for the
    // namer's life. Throws RuntimeError naming the card path when no local
    // path fits.
    Target target_for(const std::vector<std::string>& parts);

    // Whether a path below local_dest was handed out to a card file other
    // than `card_path` ("/" between its parts).
    bool taken_by_other(const std::filesystem::path& path, std::string_view card_path) const;
    // Hands a path below local_dest out to the card file at `card_path`.
    void claim(const std::filesystem::path& path, const std::string& card_path);

    const LocalNameRules& rules() const { return _rules; }
    const platform::NameFolding& folding() const { return _folding; }
    const std::filesystem::path& local_dest() const { return _local_dest; }

private:
    bool _accepted(const std::string& part);
    std::string _key(const std::filesystem::path& path) const;

    std::filesystem::path _local_dest;
    LocalNameRules _rules;
    Probe _probe;
    platform::NameFolding _folding;
    std::map<std::string, bool, std::less<>> _answers;
    // Folded local path below local_dest -> the card path it was handed to.
    std::map<std::string, std::string, std::less<>> _claims;
};

// The operator's line for a file stored under another name.
std::string stored_as_line(std::string_view card_path, std::string_view local_path);

}  // namespace tavrel
