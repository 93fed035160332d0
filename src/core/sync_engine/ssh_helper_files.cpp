#include "core/sync_engine/ssh_helper_files.hpp"
#include "core/platform/platform.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/app_logger.hpp"
#include "core/platform/child_process.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/shell_quote.hpp"
#include "core/text_utils.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

void delete_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

std::vector<std::string> system_ssh_option_words() {
    return {"-o", "StrictHostKeyChecking=accept-new",
            "-o", "BatchMode=no",
            "-o", fmt::format("ConnectTimeout={}", SSH_CONNECT_TIMEOUT_SEC),
            "-o", "PreferredAuthentications=password",
            "-o", "PubkeyAuthentication=no"};
}

SshHelperFiles::~SshHelperFiles() { remove_all(); }

void SshHelperFiles::add(const fs::path& path) {
    std::lock_guard lock(_lock);
    _files.emplace_back(path, std::this_thread::get_id());
}

void SshHelperFiles::remove_mine() {
    std::vector<fs::path> mine;
    {
        std::lock_guard lock(_lock);
        const auto self = std::this_thread::get_id();
        std::erase_if(_files, [&](const auto& entry) {
            if (entry.second != self) return false;
            mine.push_back(entry.first);
            return true;
        });
    }
    for (const auto& path : mine) delete_quietly(path);
}

void SshHelperFiles::remove_all() {
    std::vector<std::pair<fs::path, std::thread::id>> taken;
    {
        std::lock_guard lock(_lock);
        taken.swap(_files);
    }
    for (const auto& entry : taken) delete_quietly(entry.first);
}

std::vector<fs::path> SshHelperFiles::files() const {
    std::vector<fs::path> paths;
    std::lock_guard lock(_lock);
    for (const auto& entry : _files) paths.push_back(entry.first);
    return paths;
}

SshHelperFiles::PasswordHelpers SshHelperFiles::create_password_helpers(const std::string& password,
                                                                        platform::Platform target) {
    remove_mine();
    const auto registered = [this](const fs::path& path) { add(path); };
    const fs::path password_file =
        platform::create_private_temp_file("quillon_pw_", "", password, registered);
    if (target == platform::Platform::Windows) return {std::nullopt, password_file};

    const fs::path script = platform::create_private_temp_file(
        "quillon_askpass_", ".sh",
        fmt::format("#!/bin/sh\ncat {}\n",
                    quote_posix_shell(platform::path_to_utf8(password_file))),
        registered);
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
    return {script, password_file};
}

std::map<std::string, std::string> SshHelperFiles::ssh_environment(const std::string& password,
                                                                   const std::string& username,
                                                                   platform::Platform target) {
    const auto helpers = create_password_helpers(password, target);
    auto env = platform::current_environment();
    env["TAVREL_SSH_PASSWORD_FILE"] = platform::path_to_utf8(helpers.password_file);
    env["TAVREL_SSH_TIMEOUT"] = std::to_string(SSH_CONNECT_TIMEOUT_SEC);
    if (const auto user = strip_unicode(username); !user.empty()) {
        env["TAVREL_SSH_DEFAULT_USER"] = user;
    }
    try {
        env["TAVREL_LOG_FILE"] = platform::path_to_utf8(get_log_file_path());
    } catch (const std::exception&) {
        env.erase("TAVREL_LOG_FILE");
    }
    if (helpers.askpass) {
        env["SSH_ASKPASS"] = helpers.askpass->string();
        env["SSH_ASKPASS_REQUIRE"] = "force";
        if (env.find("DISPLAY") == env.end()) env["DISPLAY"] = ":0";
    }
    return env;
}

}  // namespace tavrel
