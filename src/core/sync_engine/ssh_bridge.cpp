// The engine's use of the SSH layer: the shared known-hosts store and the
// abort of registered handles.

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

}  // namespace tavrel
