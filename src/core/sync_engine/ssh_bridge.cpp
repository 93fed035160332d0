// The engine's use of the SSH layer: remote commands over the SSH library,
// the shared known-hosts store, and the abort of registered handles.

#include <fmt/format.h>

#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/ssh/channel.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/ssh/remote_address.hpp"
#include "core/ssh/session.hpp"
#include "core/ssh/sftp.hpp"
#include "core/ssh/ssh_errors.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/station_commands.hpp"

namespace tavrel {

namespace engine_detail {

void abort_ssh_handle(ssh::Session& session) noexcept { session.abort(); }
void abort_ssh_handle(ssh::Sftp& sftp) noexcept { sftp.session().abort(); }

}  // namespace engine_detail

ssh::KnownHosts& SyncEngine::Impl::_known_hosts() const {
    std::lock_guard lock(_state->_known_hosts_lock);
    if (!_state->_known_hosts) {
        auto file = _state->_options.known_hosts_path;
        if (file.empty()) file = get_app_dir() / "known_hosts";
        _state->_known_hosts = std::make_shared<ssh::KnownHosts>(std::move(file));
    }
    return *_state->_known_hosts;
}

std::string SyncEngine::Impl::_run_ssh_command_sshlib(const std::string& username,
                                                      const std::string& host,
                                                      const std::string& password,
                                                      const std::string& remote_command) const {
    const auto address = ssh::parse_remote_address(host);
    ssh::CommandResult result;
    try {
        ssh::Session session(_known_hosts(), _stop_token());
        ssh::ConnectOptions options{address.host, address.port, username, password};
        options.no_progress_limit = _state->_options.no_progress_limit;
        session.connect(options);
        result = ssh::run_command(session, remote_command);
    } catch (const ssh::AuthenticationError&) {
        throw RuntimeError(station::ssh_auth_failed_message(username, host));
    } catch (const ssh::Error& e) {
        throw RuntimeError(
            fmt::format("SSH connection failed for {}@{}: {}", username, host, e.what()));
    }
    std::string out = utf8::decode_lossy(result.out);
    if (result.exit_status != 0) {
        throw RuntimeError(station::remote_command_failure_text(
            username, host, out, utf8::decode_lossy(result.err), result.exit_status));
    }
    return out;
}

}  // namespace tavrel
