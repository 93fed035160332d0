// The .vesk decoder on arbitrary input. The first byte picks what the rest
// is: the bytes of a profile file as found on disk, or the JSON payload,
// which is scrambled with the build's key first so that mutations reach the
// JSON reader and the record rules instead of dying in Base64.
//
// Besides the sanitizers, every accepted profile must be a normalised,
// valid record that this build's writer turns into a file that reads back
// as the same record.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config/profile_file.hpp"
#include "core/errors.hpp"
#include "core/text_utils.hpp"

namespace {

const std::string SHOWN_NAME = "fuzz.vesk";

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "profile file fuzzer: %s\n%s\n", what, detail.c_str());
    std::abort();
}

void check_accepted(const tavrel::Profile& profile) {
    if (!profile.is_object() || profile.size() != tavrel::PROFILE_FIELDS.size()) {
        fail("accepted record does not hold exactly the profile fields", profile.dump());
    }
    size_t i = 0;
    for (const auto& [key, value] : profile.items()) {
        if (key != tavrel::PROFILE_FIELDS[i++]) fail("profile fields out of order", profile.dump());
    }
    if (!tavrel::validate_profile(profile).empty())
        fail("accepted an invalid profile", profile.dump());

    std::string written;
    try {
        written = tavrel::profile_file_bytes(profile);
    } catch (const tavrel::ValueError& e) {
        fail("accepted profile cannot be written", e.what());
    }
    tavrel::Profile again;
    try {
        again = tavrel::profile_from_file_bytes(written, SHOWN_NAME);
    } catch (const tavrel::ValueError& e) {
        fail("written profile does not read back", e.what());
    }
    // A reporting URL is stored stripped and then without its trailing "/",
    // so blanks in front of a removed "/" go on the next read ("x / " reads
    // as "x ", then as "x"). Everything else comes back as it was.
    tavrel::Profile expected = profile;
    if (auto& url = expected["saas_api_url"]; url.is_string()) {
        url = tavrel::strip_url(url.get<std::string>());
    }
    if (again != expected) fail("profile changed on the way through a file", profile.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool raw_file = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string file_bytes =
        raw_file ? std::string(rest) : tavrel::encrypt_profile_payload(rest) + "\n";
    try {
        check_accepted(tavrel::profile_from_file_bytes(file_bytes, SHOWN_NAME));
    } catch (const tavrel::ValueError&) {
        // Refusing the input with an operator message is the expected outcome.
    }
    return 0;
}
