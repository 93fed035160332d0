/*
 * Turns a profile into the text of a profile file and back. Export normalises the record,
 * validates it, writes compact JSON, XORs that with the scramble key and encodes the result as
 * Base64; import runs the same steps backwards, then normalises and validates too. Both directions
 * need the same key, which the forms without a key argument look up at each call. Problems with
 * the content or the key are thrown as ValueError with text meant for the operator, and several
 * validation messages are joined into one.
 */
#include "core/config/profile_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "core/config/login_fields.hpp"
#include "core/errors.hpp"
#include "core/text_utils.hpp"

#ifndef TAVREL_DEFAULT_PROFILE_SCRAMBLE_KEY
#error "TAVREL_DEFAULT_PROFILE_SCRAMBLE_KEY must come from the build settings"
#endif

namespace tavrel {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// What the operator most likely picked by mistake, said first; the technical
// cause follows in brackets.
constexpr const char* PROFILE_IS_A_FOLDER =
    "Invalid profile file: '{}' is a folder, not a profile file.";
constexpr const char* PROFILE_MISSING = "Invalid profile file: '{}' does not exist.";
constexpr const char* PROFILE_UNREADABLE = "Invalid profile file: cannot read '{}': {}";
constexpr const char* NOT_A_PROFILE =
    "Invalid profile file: '{}' is not a Tavrel profile file ({}).";
// Text that unscrambles to nonsense is either no profile or one issued with
// another key; the two cannot be told apart.
constexpr const char* NOT_A_PROFILE_OR_OTHER_KEY =
    "Invalid profile file: '{}' is not a Tavrel profile file, or it was issued with another "
    "profile scramble key ({}).";
constexpr const char* PAYLOAD_NOT_OBJECT =
    "Invalid profile file: the profile payload must be a JSON object.";
constexpr const char* REQUIRED_MESSAGE = "'{}' is required.";
constexpr const char* INTERVAL_BELOW_ONE = "'check_interval_mins' must be at least 1.";
constexpr const char* INTERVAL_NOT_INTEGER = "'check_interval_mins' must be a positive integer.";
constexpr const char* NOT_ASCII = "the profile text is not ASCII";
constexpr const char* NOT_BASE64 = "the profile text is not valid Base64";
// Thrown exactly as it stands: profile_from_file_bytes recognises this case by comparing the whole
// text, so adding a detail to it at the throw would lose the hint about another key.
constexpr const char* NOT_UTF8_AFTER_UNSCRAMBLE =
    "the profile does not unscramble to UTF-8 text (is the profile scramble key the issuer's?)";
constexpr const char* KEY_PROBLEM = "The profile scramble key {} {}.";

// A character's position is its six-bit value; the encoder indexes this text and the decoder
// searches it, so the order must not change.
constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
        // other bits of the group. For the single byte "A" (0x41) n is 0x410000, its two upper
        // six-bit values are both 16, and the result is "QQ==".
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += BASE64_ALPHABET[(n >> 18) & 63];
        out += BASE64_ALPHABET[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? BASE64_ALPHABET[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? BASE64_ALPHABET[n & 63] : '=';
    }
    return out;
}

// Lenient like the usual decoders: characters outside the alphabet (a line
// break of a wrapped line, blanks) are skipped; what remains must be whole
// four-character groups with padding only at the very end.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == '=' || BASE64_ALPHABET.find(c) != std::string_view::npos) digits += c;
    }
    if (digits.size() % 4 != 0) return std::nullopt;
    // Counts the "=" at the end. If there is nothing but "=", find_last_not_of gives npos and
    // adding 1 wraps to 0, so the whole length counts as padding and is refused. "QQ==" has
    // padding 2 and passes; "Q=Q=" has padding 1 but its first "=" stands at 1, before position 3,
    // so it is refused.
    size_t padding = digits.size() - std::min(digits.size(), digits.find_last_not_of('=') + 1);
    if (padding > 2 || digits.find('=') < digits.size() - padding) return std::nullopt;

    std::string out;
    for (size_t i = 0; i < digits.size(); i += 4) {
        uint32_t n = 0;
        int present = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = digits[i + j];
            n <<= 6;
            // Padding adds zero bits and is not counted. Two real characters give one byte, three
            // give two and four give three; the padding check above leaves at least two in each
            // group, so the first byte is always real.
            if (c != '=') {
                n |= static_cast<uint32_t>(BASE64_ALPHABET.find(c));
                ++present;
            }
        }
        out += static_cast<char>((n >> 16) & 0xFF);
        if (present > 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (present > 3) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

// Python-style compact JSON (", " and ": "), nested values included, so that
// a license id carried as a list or object is written the way issuers do.
void write_compact(const json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += json(key).dump(-1, ' ', false);
            out += ": ";
            write_compact(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ", ";
            write_compact(value[i], out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false);
    }
}

std::string read_bytes(const fs::path& path) {
    const std::string shown = platform::path_to_utf8(path);
    std::error_code ec;
    // Asked before opening, because opening a folder for reading can succeed on POSIX systems and
    // the operator would not learn the real mistake.
    if (fs::is_directory(path, ec)) throw ValueError(fmt::format(PROFILE_IS_A_FOLDER, shown));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, since the exists call below may change errno before the message is built.
        const int error = errno;
        // A file is called missing only when the lookup itself worked; if that failed too, the
        // message gives the saved cause instead.
        if (!fs::exists(path, ec) && !ec) throw ValueError(fmt::format(PROFILE_MISSING, shown));
        throw ValueError(
            fmt::format(PROFILE_UNREADABLE, shown, std::generic_category().message(error)));
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the
// operator needs only what follows.
std::string without_exception_tag(const std::string& text) {
    if (!text.starts_with("[json.exception.")) return text;
    size_t end = text.find("] ");
    return end == std::string::npos ? text : text.substr(end + 2);
}

}  // namespace

// Reads an integer from the JSON kinds an issuer might use, with nothing for null, lists, objects
// and text that is not a whole number. The number 1.5 is cut to 1, but the text "1.5" gives
// nothing. Results beyond the range of int stop at its ends.
std::optional<int> to_whole_number(const json& value) {
    // Clamps before the cast, because converting an out-of-range floating value to int is
    // undefined.
    auto clamp = [](long double n) {
        return static_cast<int>(std::clamp<long double>(n, INT_MIN, INT_MAX));
    };
    switch (value.type()) {
        case json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case json::value_t::number_integer:
            return clamp(static_cast<long double>(value.get<std::int64_t>()));
        case json::value_t::number_unsigned:
            return clamp(static_cast<long double>(value.get<std::uint64_t>()));
        case json::value_t::number_float: {
            double n = value.get<double>();
            // Neither infinity nor NaN has a whole part to give.
            if (!std::isfinite(n)) return std::nullopt;
            return clamp(std::trunc(static_cast<long double>(n)));
        }
        case json::value_t::string: {
            std::string text = strip_unicode(value.get_ref<const std::string&>());
            std::string_view digits(text);
            bool negative = false;
            if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
                negative = digits[0] == '-';
                digits.remove_prefix(1);
            }
            // One sign is allowed and at least one digit must follow, so "+" alone gives nothing.
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                               [](char c) { return c >= '0' && c <= '9'; })) {
                return std::nullopt;
            }
            long double n = 0;
            // The cap keeps a very long run of digits from growing towards infinity. It lies far
            // above INT_MAX, so the clamp still ends at the limit of int.
            for (char c : digits) n = std::min<long double>(n * 10 + (c - '0'), 1e12L);
            return clamp(negative ? -n : n);
        }
        default:
            return std::nullopt;
    }
}

// Returns the rest of a sentence whose start the caller supplies, or an empty text for a usable
// key. The length is counted in bytes.
std::string scramble_key_problem(std::string_view key) {
    if (key.size() != PROFILE_SCRAMBLE_KEY_LENGTH) {
        return fmt::format("must be exactly {} printable ASCII characters, not {} bytes",
                           PROFILE_SCRAMBLE_KEY_LENGTH, key.size());
    }
    // Bytes above 0x7F fail whether char is signed or not: as negative values they miss the lower
    // bound, as positive ones the upper.
    bool printable =
        std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    return printable ? "" : "must hold printable ASCII characters only";
}

std::string profile_scramble_key() {
    const char* from_env = std::getenv(PROFILE_KEY_ENV);
    // A variable that is set but empty counts as not set. One that holds an unusable key is an
    // error and does not fall back to the key of the build.
    bool overridden = from_env != nullptr && *from_env != '\0';
    std::string key = overridden ? from_env : TAVREL_DEFAULT_PROFILE_SCRAMBLE_KEY;
    std::string problem = scramble_key_problem(key);
    if (!problem.empty()) {
        throw ValueError(fmt::format(
            KEY_PROBLEM, overridden ? "from TAVREL_PROFILE_KEY" : "of this build", problem));
    }
    return key;
}

// Only the throw matters here: it lets a caller find an unusable key before any profile is
// handled.
void check_profile_scramble_key() { (void)profile_scramble_key(); }

// Repeats the key over the data. XOR undoes itself, so this one function both scrambles and
// unscrambles: 0x41 with key byte 0x42 gives 0x03, and 0x03 with 0x42 gives 0x41 again.
std::string _xor_bytes(std::string_view data, std::string_view key) {
    std::string out(data);
    // Without this, i % key.size() would divide by zero.
    if (key.empty()) return out;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    return out;
}

std::string encrypt_profile_payload(std::string_view plain_text) {
    return encrypt_profile_payload(plain_text, profile_scramble_key());
}

// XOR can produce any byte value, so Base64 follows to keep the file plain ASCII text.
std::string encrypt_profile_payload(std::string_view plain_text, std::string_view key) {
    return base64_encode(_xor_bytes(plain_text, key));
}

std::string decrypt_profile_payload(std::string_view cipher_text) {
    return decrypt_profile_payload(cipher_text, profile_scramble_key());
}

std::string decrypt_profile_payload(std::string_view cipher_text, std::string_view key) {
    // Has to come first: base64_decode skips characters outside its alphabet, so non-ASCII ones
    // would vanish without a message.
    if (!is_ascii(cipher_text)) throw ValueError(NOT_ASCII);
    std::optional<std::string> scrambled = base64_decode(cipher_text);
    if (!scrambled) throw ValueError(NOT_BASE64);
    std::string plain = _xor_bytes(*scrambled, key);
    if (!is_valid_utf8(plain)) throw ValueError(NOT_UTF8_AFTER_UNSCRAMBLE);
    return plain;
}

// Turns each run of other characters into one "_" and trims those at the ends: " Crew A / Day 1 "
// becomes "crew_a_day_1". Only ASCII letters and digits are kept, and a name without any of them
// becomes "profile".
std::string _slugify_profile_name(std::string_view name) {
    const std::string lowered = lower_unicode(strip_unicode(name));
    std::string slug;
    bool in_run = false;
    for (char c : lowered) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (keep) {
            slug += c;
        } else if (!in_run) {
            slug += '_';
        }
        in_run = !keep;
    }
    size_t begin = slug.find_first_not_of('_');
    if (begin == std::string::npos) return "profile";
    size_t end = slug.find_last_not_of('_');
    return slug.substr(begin, end - begin + 1);
}

// Builds a new record holding exactly PROFILE_FIELDS; other members of the input are dropped. A
// missing or null text field becomes "", which leaves it to validate_profile to report the
// required ones.
Profile _coerce_profile(const json& raw) {
    Profile profile = Profile::object();
    for (const char* field : PROFILE_FIELDS) {
        json value = raw.is_object() && raw.contains(field) ? raw.at(field) : json("");
        const std::string_view key(field);
        if (key == "check_interval_mins") {
            // Text such as "abc" or a missing value takes the default, while a readable 0 or -5 is
            // raised to 1.
            profile[field] =
                std::max(1, to_whole_number(value).value_or(DEFAULT_CHECK_INTERVAL_MINS));
        } else if (value.is_string()) {
            const auto& text = value.get_ref<const std::string&>();
            profile[field] = key == "saas_api_url" ? strip_url(text) : strip_unicode(text);
        } else if (value.is_null()) {
            profile[field] = "";
        } else {
            // Other kinds, such as a number or a list, are kept as they are; a required field of
            // that kind is refused later by validate_profile.
            profile[field] = value;
        }
    }
    return profile;
}

std::vector<std::string> validate_profile(const json& profile) {
    std::vector<std::string> messages;
    const bool is_object = profile.is_object();
    for (const char* field : REQUIRED_PROFILE_FIELDS) {
        bool present = is_object && profile.contains(field) && profile.at(field).is_string();
        // The order matters: at() and get_ref throw on a member that is absent or not text, so
        // they run only once present is known.
        if (!present || strip_unicode(profile.at(field).get_ref<const std::string&>()).empty()) {
            messages.push_back(fmt::format(REQUIRED_MESSAGE, field));
        }
    }
    // An empty login field adds nothing here, so it gets only the message that it is required.
    for (std::string& message : validate_login_fields(profile)) {
        messages.push_back(std::move(message));
    }
    // A missing interval counts as 0 and is reported as below 1; text such as "ten" is reported as
    // no integer. This matters for records that have not been through _coerce_profile.
    json interval = is_object && profile.contains("check_interval_mins")
                        ? profile.at("check_interval_mins")
                        : json(0);
    std::optional<int> minutes = to_whole_number(interval);
    if (!minutes) {
        messages.emplace_back(INTERVAL_NOT_INTEGER);
    } else if (*minutes < 1) {
        messages.emplace_back(INTERVAL_BELOW_ONE);
    }
    return messages;
}

std::string profile_json_text(const json& profile) {
    std::string out;
    write_compact(profile, out);
    return out;
}

std::string profile_file_bytes(const Profile& profile, platform::Platform target) {
    std::string text;
    try {
        text = profile_json_text(profile);
    } catch (const json::type_error&) {
        throw ValueError("Profile fields must be UTF-8 text.");
    }
    // The line end stands outside the scrambled text; profile_from_file_bytes strips it before
    // decoding.
    return encrypt_profile_payload(text) + std::string(platform::line_end(target));
}

fs::path profile_export_path(const fs::path& destination) {
    // A last component has an extension when a "." sits neither first nor
    // last in it: "notes.txt" does, ".hidden" and "name." do not.
    const std::string name = platform::path_to_utf8(destination.filename());
    // In "notes.txt" the "." is at 5, before the last position 8, so the name is kept; in "name."
    // it is at 4, the last position, so the extension is added. The search starts at 1 to pass
    // over the "." of ".hidden".
    bool has_extension = name.size() >= 3 && name.find('.', 1) < name.size() - 1;
    if (has_extension) return destination;
    fs::path path = destination;
    // += joins the text to the last component; /= would make the extension a file inside a folder
    // of that name.
    path += PROFILE_EXTENSION;
    return path;
}

void export_profile(const json& profile, const fs::path& destination) {
    Profile normalised = _coerce_profile(profile);
    std::vector<std::string> messages = validate_profile(normalised);
    if (!messages.empty()) throw ValueError(join_messages(messages));

    const fs::path path = profile_export_path(destination);
    // Made before anything is created on disk, so an unusable key or text that is not UTF-8 leaves
    // no new folder behind.
    const std::string bytes = profile_file_bytes(normalised);
    // A bare file name has no parent, and there is then no folder to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    write_secret_file(path, bytes);
}

Profile import_profile_file(const fs::path& source_path) {
    return profile_from_file_bytes(read_bytes(source_path), platform::path_to_utf8(source_path));
}

Profile profile_from_file_bytes(std::string_view bytes, const std::string& shown) {
    std::string payload;
    try {
        // Thrown inside the try on purpose: the handler below adds the file's name to it, as it
        // does for the decoding errors.
        if (!is_valid_utf8(bytes)) throw ValueError("the file is not UTF-8 text");
        payload = decrypt_profile_payload(strip_unicode(bytes));
    } catch (const ValueError& e) {
        if (std::string_view(e.what()) == NOT_UTF8_AFTER_UNSCRAMBLE) {
            throw ValueError(fmt::format(NOT_A_PROFILE_OR_OTHER_KEY, shown,
                                         "it does not unscramble to UTF-8 text"));
        }
        throw ValueError(fmt::format(NOT_A_PROFILE, shown, e.what()));
    }
    json parsed;
    try {
        // Wrong-key output can still happen to be valid UTF-8, so a failure here also mentions
        // another key.
        parsed = json::parse(payload);
    } catch (const json::exception& e) {
        // A syntax error, or a number beyond any double ("1e309"), which the
        // reader reports as out of range rather than as a parse error.
        throw ValueError(fmt::format(NOT_A_PROFILE_OR_OTHER_KEY, shown,
                                     "it is not valid JSON: " + without_exception_tag(e.what())));
    }
    if (!parsed.is_object()) throw ValueError(PAYLOAD_NOT_OBJECT);

    // Normalised before it is checked, as on export, so both directions accept the same records.
    Profile profile = _coerce_profile(parsed);
    std::vector<std::string> messages = validate_profile(profile);
    if (!messages.empty()) throw ValueError(join_messages(messages));
    return profile;
}

// Leaves reading and writing to the owner alone on POSIX systems and does nothing elsewhere. A
// failure is ignored, so the written file stays in place even where its permissions cannot be set.
void _secure_file(const fs::path& path) {
    if (!platform::is_posix(platform::current_platform())) return;
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ignored);
}

void write_secret_file(const fs::path& path, std::string_view bytes) {
    platform::replace_file_atomically(path, bytes);
    _secure_file(path);
}

std::string join_messages(const std::vector<std::string>& messages) {
    return fmt::format("{}", fmt::join(messages, "; "));
}

}  // namespace tavrel
