#pragma once

// Asking the local file system whether it holds a name. Windows, FAT and
// exFAT refuse characters that camera stations happily write; the answer
// differs from one drive to the next, so it is asked, not assumed.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tavrel::platform {

enum class NameProbe { Accepted, Refused, Unknown };

// Creates and removes a hidden file made of the same characters as `name`
// (a dot in front of it) in `folder`, which must exist. A name one short of
// the length limit may be reported refused; nothing visible is left behind.
// On Windows a device name (CON, NUL, COM1, LPT1 and the like, with any
// extension) and a name that ends in a dot or a blank are refused without
// asking: Win32 would store them as another name or open a device.
NameProbe probe_name(const std::filesystem::path& folder, std::string_view name);

// Whether creating something at `path` failed because of the name itself
// rather than the folder, the rights or the disk: EINVAL, EILSEQ,
// ENAMETOOLONG, or ENOENT in a folder that exists (exFAT through FUSE
// answers a refused character so); on Windows the invalid-name errors.
bool is_name_refusal(const std::error_code& error, const std::filesystem::path& path);

// Which names the file system takes for one another. APFS, NTFS and exFAT
// ignore letter case; APFS also ignores Unicode normalisation ("é" as one
// character or as "e" and a combining accent).
struct NameFolding {
    bool letter_case = true;
    bool normalisation = true;
};

// Asks the file system that holds `folder` by creating a hidden file in it
// and looking it up under its other forms; nothing is left behind. When the
// question cannot be asked (no such folder, no rights), both foldings are
// assumed: a name kept apart needlessly costs a renamed file, two names
// taken for one would cost a card file.
NameFolding probe_folding(const std::filesystem::path& folder);

}  // namespace tavrel::platform
