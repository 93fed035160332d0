#pragma once

// Opens the engine's internal operations and fields to its tests.

#include "core/sync_engine.hpp"

namespace tavrel::test {

class SyncEngineProbe : public SyncEngine {
public:
    using SyncEngine::State;
    using SyncEngine::SyncEngine;

    State& state() { return *_state; }

    using SyncEngine::_cleanup_all_ssh_helpers;
    using SyncEngine::_cleanup_ssh_helpers;
    using SyncEngine::_emit_file_progress;
    using SyncEngine::_emit_log;
    using SyncEngine::_emit_total_progress;
    using SyncEngine::_ensure_transfer_stack_available;
    using SyncEngine::_get_runtime_config;
    using SyncEngine::_register_ssh_helper;
    using SyncEngine::_registered_ssh_helpers;
    using SyncEngine::_set_active_session_id;
    using SyncEngine::_set_active_transfer;
    using SyncEngine::_terminate_active_rsync;
    using SyncEngine::_terminate_active_transfer;

    using SyncEngine::_eject_command;
    using SyncEngine::_eject_remote_volume;
    using SyncEngine::_filter_camera_volumes;
    using SyncEngine::_is_ssh_auth_error;
    using SyncEngine::_is_tcc_or_volume_access_error;
    using SyncEngine::_known_hosts;
    using SyncEngine::_list_camera_volumes;
    using SyncEngine::_remote_command_failure_text;
    using SyncEngine::_run_ssh_command;
    using SyncEngine::_ssh_auth_failed_message;

    using SyncEngine::_apply_remote_mtime;
    using SyncEngine::_folder_size;
    using SyncEngine::_is_excluded_entry_name;
    using SyncEngine::_local_file_matches_source;
    using SyncEngine::_parse_scan_output;
    using SyncEngine::_plan_file_sync;
    using SyncEngine::_relative_volume_parts;
    using SyncEngine::_rename_on_conflict;
    using SyncEngine::_scan_command;
    using SyncEngine::_scan_remote_file_tree;
    using SyncEngine::_should_exclude_sync_path;

    using SyncEngine::_compute_instant_speed_mbs;
    using SyncEngine::_finalize_volume_sync_success;
    using SyncEngine::_flush_transfer_logs;
    using SyncEngine::_get_saas_reporter;
    using SyncEngine::_handle_transfer_interrupt;
    using SyncEngine::_invalidate_saas_progress_reports;
    using SyncEngine::_is_user_interrupt;
    using SyncEngine::_make_transfer_progress_reporter;
    using SyncEngine::_maybe_report_saas_progress;
    using SyncEngine::_record_transfer_log;

    using SyncEngine::_pipelined_sftp_download_file;
    using SyncEngine::_scan_interval_minutes;
    using SyncEngine::_sync_volume_rsync;
    using SyncEngine::_sync_volume_sftp_transfer;
    using SyncEngine::_tune_sshlib_transport;

    using SyncEngine::_build_ssh_env;
    using SyncEngine::_build_ssh_extra_args;
    using SyncEngine::_create_ssh_password_helpers;
    using SyncEngine::_run_ssh_command_subprocess;

    using SyncEngine::_build_rsync_exclude_args;
    using SyncEngine::_build_rsync_ssh_transport_command;
    using SyncEngine::_ensure_rsync_available;
    using SyncEngine::_ensure_sshlib_rsh_wrapper;
    using SyncEngine::_execute_rsync;
    using SyncEngine::_extend_macos_executable_path;
    using SyncEngine::_msys_path_text;
    using SyncEngine::_parse_rsync_line;
    using SyncEngine::_read_rsync_stream;
    using SyncEngine::_rsync_remote_source;
    using SyncEngine::_run_rsync_volume;
    using SyncEngine::_search_path_with;
    using SyncEngine::_to_msys_path;
    using SyncEngine::_to_rsync_local_path;
};

}  // namespace tavrel::test
