# The lock contracts clang checks (-Wthread-safety, see platform/locks/thread_safety_annotations.hpp):
# `cmake --build <dir> --target thread_safety` parses the files below with clang, as errors, and makes
# nothing (-fsyntax-only). Each file is parsed with the include folders and definitions of its library;
# one that did not change, nor any header it includes, is not parsed again. GCC builds the product;
# clang only reads these files, so the check costs a parse per file and no objects or links. Only the
# analysis's findings fail it: clang's other warnings (a standard library function libstdc++ marks
# deprecated for clang, say) belong to the GCC build's warning settings, not to this check.
#
# The files: the dispatch queues and timers, the transport and the policy clients' connection over it,
# the memory of what files said (a template: it is checked where it is used, by the desktop entries and
# the program files), every file of the daemon runtime (whose state is guarded by its state lock, and
# whose steps that need the lock say so), the daemon's connection table, idle exit gate and ledger of
# removal stage copies, the state store, the system meter, the scan's state that its threads share (the
# memo of a user's code, the application views it keeps, the processes it has seen, the display clients
# it has listed, its workers' shared progress), the session manager, browser protection's coordinator,
# decision pipeline and socket server, the engine's control socket, the runtime agent's flags, the model
# engine, the download's growing digest and the bridge host's socket client, and then
# every other file that holds a mutex (each holds a checked one).
include_guard(GLOBAL)

find_program(QUENLITH_THREAD_SAFETY_CLANG NAMES clang++-19 clang++ DOC "clang++ that checks lock contracts")

function(_quenlith_thread_safety_files library)
  set(include_dirs "$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>>")
  set(definitions "$<TARGET_PROPERTY:${library},COMPILE_DEFINITIONS>")
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src ${source})
    string(MAKE_C_IDENTIFIER ${relative} stamp_name)
    set(stamp ${PROJECT_BINARY_DIR}/thread_safety/${stamp_name}.checked)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${QUENLITH_THREAD_SAFETY_CLANG} -std=c++23 -pthread -fsyntax-only -Wthread-safety -Werror=thread-safety
              "$<$<BOOL:${include_dirs}>:-I$<JOIN:${include_dirs},;-I>>"
              "$<$<BOOL:${definitions}>:-D$<JOIN:${definitions},;-D>>"
              -MD -MF ${stamp}.d -MT ${stamp} ${source}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${source}
      DEPFILE ${stamp}.d
      COMMENT "Checking the lock contracts of ${relative}"
      COMMAND_EXPAND_LISTS VERBATIM)
    set_property(GLOBAL APPEND PROPERTY QUENLITH_THREAD_SAFETY_STAMPS ${stamp})
  endforeach()
endfunction()

if(QUENLITH_THREAD_SAFETY_CLANG)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/thread_safety)
  file(GLOB dispatch_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/dispatch/*.cpp)
  file(GLOB xpc_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/xpc/*.cpp)
  _quenlith_thread_safety_files(quenlith_platform_dispatch ${dispatch_sources})
  _quenlith_thread_safety_files(quenlith_platform_xpc ${xpc_sources})
  _quenlith_thread_safety_files(quenlith_platform_fs ${PROJECT_SOURCE_DIR}/src/platform/fs/file_memory.cpp)
  _quenlith_thread_safety_files(quenlith_policy_clients ${PROJECT_SOURCE_DIR}/src/policy_clients/policy_xpc_transport.cpp)
  _quenlith_thread_safety_files(quenlith_platform_workspace
    ${PROJECT_SOURCE_DIR}/src/platform/workspace/desktop_applications.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/workspace/running_applications.cpp)
  file(GLOB runtime_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/policyd/session_runtime/*.cpp)
  _quenlith_thread_safety_files(quenlith_policyd_session_runtime ${runtime_sources})
  _quenlith_thread_safety_files(quenlith_policy_identity ${PROJECT_SOURCE_DIR}/src/policy_identity/policy_user_code.cpp
    ${PROJECT_SOURCE_DIR}/src/policy_identity/policy_application_catalog.cpp
    ${PROJECT_SOURCE_DIR}/src/policy_identity/policy_display_clients.cpp
    ${PROJECT_SOURCE_DIR}/src/policy_identity/policy_program_files.cpp)
  _quenlith_thread_safety_files(quenlith_policyd_service ${PROJECT_SOURCE_DIR}/src/policyd/service/policy_daemon.cpp
    ${PROJECT_SOURCE_DIR}/src/policyd/service/policy_idle_exit_gate.cpp
    ${PROJECT_SOURCE_DIR}/src/policyd/service/policy_removal_stage_ledger.cpp)
  _quenlith_thread_safety_files(quenlith_storage ${PROJECT_SOURCE_DIR}/src/storage/quenlith_state_store.cpp)
  _quenlith_thread_safety_files(quenlith_app_backend ${PROJECT_SOURCE_DIR}/src/app_backend/system_stats.cpp)
  _quenlith_thread_safety_files(quenlith_policyd_enforcement
    ${PROJECT_SOURCE_DIR}/src/policyd/enforcement/policy_seen_processes.cpp
    ${PROJECT_SOURCE_DIR}/src/policyd/enforcement/system_policy_process_inventory.cpp)
  _quenlith_thread_safety_files(quenlith_agent
    ${PROJECT_SOURCE_DIR}/src/agent/engine_runtime.cpp
    ${PROJECT_SOURCE_DIR}/src/agent/engine_runtime_hooks.cpp
    ${PROJECT_SOURCE_DIR}/src/agent/engine_runtime_requests.cpp
    ${PROJECT_SOURCE_DIR}/src/agent/agent_routes.cpp)
  _quenlith_thread_safety_files(quenlith_model_download
    ${PROJECT_SOURCE_DIR}/src/model/download/growing_file_digest.cpp)
  _quenlith_thread_safety_files(quenlith_model_wrapper
    ${PROJECT_SOURCE_DIR}/src/model/wrapper/llama_engine.cpp
    ${PROJECT_SOURCE_DIR}/src/model/wrapper/llama_engine_residency.cpp
    ${PROJECT_SOURCE_DIR}/src/model/wrapper/llama_engine_status.cpp)
  _quenlith_thread_safety_files(quenlith_native_host ${PROJECT_SOURCE_DIR}/src/native_host/browser_socket_client.cpp)
  _quenlith_thread_safety_files(quenlith_browser
    ${PROJECT_SOURCE_DIR}/src/browser/browser_coordinator.cpp
    ${PROJECT_SOURCE_DIR}/src/browser/browser_coordinator_discovery.cpp
    ${PROJECT_SOURCE_DIR}/src/browser/browser_coordinator_requests.cpp
    ${PROJECT_SOURCE_DIR}/src/browser/browser_coordinator_status.cpp
    ${PROJECT_SOURCE_DIR}/src/browser/browser_decision_pipeline.cpp
    ${PROJECT_SOURCE_DIR}/src/browser/browser_pipeline_records.cpp
    ${PROJECT_SOURCE_DIR}/src/browser/browser_socket_server.cpp)
  _quenlith_thread_safety_files(quenlith_engine ${PROJECT_SOURCE_DIR}/src/engine/engine_control_socket.cpp)
  _quenlith_thread_safety_files(quenlith_session
    ${PROJECT_SOURCE_DIR}/src/session/session_applications.cpp
    ${PROJECT_SOURCE_DIR}/src/session/session_completion.cpp
    ${PROJECT_SOURCE_DIR}/src/session/session_history_store.cpp
    ${PROJECT_SOURCE_DIR}/src/session/session_manager.cpp
    ${PROJECT_SOURCE_DIR}/src/session/session_pages.cpp
    ${PROJECT_SOURCE_DIR}/src/session/session_synchronization.cpp)
  # Every other file that holds a mutex, one line each.
  _quenlith_thread_safety_files(quenlith_agent_api ${PROJECT_SOURCE_DIR}/src/agent_api/model_warmup.cpp)
  _quenlith_thread_safety_files(quenlith_browser ${PROJECT_SOURCE_DIR}/src/browser/browser_permission_store.cpp)
  _quenlith_thread_safety_files(quenlith_browser ${PROJECT_SOURCE_DIR}/src/browser/browser_policy_store.cpp)
  _quenlith_thread_safety_files(quenlith_engine ${PROJECT_SOURCE_DIR}/src/engine/engine_client.cpp)
  _quenlith_thread_safety_files(quenlith_model_download ${PROJECT_SOURCE_DIR}/src/model/download/model_download_manager.cpp)
  _quenlith_thread_safety_files(quenlith_model_download ${PROJECT_SOURCE_DIR}/src/model/download/model_download_removal.cpp)
  _quenlith_thread_safety_files(quenlith_model_llama ${PROJECT_SOURCE_DIR}/src/model/llama/llm_backend.cpp)
  _quenlith_thread_safety_files(quenlith_native_host ${PROJECT_SOURCE_DIR}/src/native_host/browser_endpoint_observer.cpp)
  _quenlith_thread_safety_files(quenlith_native_host ${PROJECT_SOURCE_DIR}/src/native_host/native_host_rebinder.cpp)
  _quenlith_thread_safety_files(quenlith_native_host ${PROJECT_SOURCE_DIR}/src/native_host/native_messaging_framing.cpp)
  _quenlith_thread_safety_files(quenlith_platform_clock ${PROJECT_SOURCE_DIR}/src/platform/clock/fake_clock.cpp)
  _quenlith_thread_safety_files(quenlith_platform_codesign ${PROJECT_SOURCE_DIR}/src/platform/codesign/file_digest_cache.cpp)
  _quenlith_thread_safety_files(quenlith_platform_codesign ${PROJECT_SOURCE_DIR}/src/platform/codesign/signature_document_cache.cpp)
  _quenlith_thread_safety_files(quenlith_platform_fs ${PROJECT_SOURCE_DIR}/src/platform/fs/private_group.cpp)
  _quenlith_thread_safety_files(quenlith_platform_http ${PROJECT_SOURCE_DIR}/src/platform/http/http_client.cpp)
  _quenlith_thread_safety_files(quenlith_platform_log ${PROJECT_SOURCE_DIR}/src/platform/log/logger.cpp)
  _quenlith_thread_safety_files(quenlith_platform_privileged ${PROJECT_SOURCE_DIR}/src/platform/privileged/privilege_broker.cpp)
  _quenlith_thread_safety_files(quenlith_policy_clients ${PROJECT_SOURCE_DIR}/src/policy_clients/policy_client.cpp)
  _quenlith_thread_safety_files(quenlith_policy_identity ${PROJECT_SOURCE_DIR}/src/policy_identity/policy_display_connections.cpp)
  _quenlith_thread_safety_files(quenlith_policy_lifecycle ${PROJECT_SOURCE_DIR}/src/policy_lifecycle/policy_lifecycle_xpc_client.cpp)
  _quenlith_thread_safety_files(quenlith_policyd_service ${PROJECT_SOURCE_DIR}/src/policyd/service/policy_connection_handler.cpp)
  _quenlith_thread_safety_files(quenlith_policyd_service ${PROJECT_SOURCE_DIR}/src/policyd/service/system_policy_engine_service.cpp)
  _quenlith_thread_safety_files(quenlith_update ${PROJECT_SOURCE_DIR}/src/update/application_update_manager.cpp)
  _quenlith_thread_safety_files(quenlith_update ${PROJECT_SOURCE_DIR}/src/update/policy_maintenance_coordinator.cpp)
  _quenlith_thread_safety_files(quenlith_update ${PROJECT_SOURCE_DIR}/src/update/release_notification.cpp)
  _quenlith_thread_safety_files(quenlith_update ${PROJECT_SOURCE_DIR}/src/update/started_helper.cpp)
  _quenlith_thread_safety_files(quenlith_update ${PROJECT_SOURCE_DIR}/src/update/update_downloader.cpp)
  _quenlith_thread_safety_files(quenlith_agent ${PROJECT_SOURCE_DIR}/src/agent/system_sound.cpp)
  _quenlith_thread_safety_files(quenlith_app_backend ${PROJECT_SOURCE_DIR}/src/app_backend/quenlith_scheme_handler.cpp)
  _quenlith_thread_safety_files(quenlith_platform_display ${PROJECT_SOURCE_DIR}/src/platform/display/x_display_server.cpp)
  _quenlith_thread_safety_files(quenlith_platform_shell ${PROJECT_SOURCE_DIR}/src/platform/shell/scripted_modal_alert.cpp)
  _quenlith_thread_safety_files(quenlith_platform_shell ${PROJECT_SOURCE_DIR}/src/platform/shell/glib_dispatcher.cpp)
  _quenlith_thread_safety_files(quenlith_safari_web_extension ${PROJECT_SOURCE_DIR}/src/safari_web_extension/safari_web_extension_handler.cpp)
  _quenlith_thread_safety_files(quenlith_storage ${PROJECT_SOURCE_DIR}/src/storage/quenlith_safe_storage_gui_writer.cpp)
  get_property(stamps GLOBAL PROPERTY QUENLITH_THREAD_SAFETY_STAMPS)
  add_custom_target(thread_safety DEPENDS ${stamps})
else()
  add_custom_target(thread_safety
    COMMAND ${CMAKE_COMMAND} -E echo "thread_safety: no clang++ found (scripts/bootstrap.sh installs clang-19)"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()
