// The state-file loader on arbitrary bytes. It must never fail: whatever
// the file holds reads as a state with the four members in order, and a
// state that can be saved reads back from its own text unchanged. The
// profile listing built from it must not fail either.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config/app_state.hpp"
#include "core/errors.hpp"

namespace {

constexpr std::array<const char*, 4> STATE_MEMBERS = {"active_profile_id", "local_target_folder",
                                                      "saas_api_url", "profiles"};

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "app state fuzzer: %s\n%s\n", what, detail.c_str());
    std::abort();
}

void check_shape(const tavrel::AppState& state) {
    if (!state.is_object() || state.size() != STATE_MEMBERS.size()) {
        fail("state does not hold exactly its four members", state.dump());
    }
    size_t i = 0;
    for (const auto& [key, value] : state.items()) {
        if (key != STATE_MEMBERS[i]) fail("state members out of order", state.dump());
        bool right_type = i < 3 ? value.is_string() : value.is_object();
        if (!right_type) fail("state member of the wrong type", state.dump());
        ++i;
    }
}

void check_round_trip(const tavrel::AppState& state, tavrel::platform::Platform target) {
    std::string text;
    try {
        text = tavrel::app_state_text(state, target);
    } catch (const tavrel::ValueError&) {
        return;  // refused with an operator message before anything is written
    }
    tavrel::AppState again = tavrel::app_state_from_bytes(text);
    if (again != state) fail("state changed on the way through its file", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tavrel::AppState state = tavrel::app_state_from_bytes(bytes);
    check_shape(state);
    check_round_trip(state, tavrel::platform::Platform::Linux);
    check_round_trip(state, tavrel::platform::Platform::Windows);
    (void)tavrel::installed_profiles(state);
    return 0;
}
