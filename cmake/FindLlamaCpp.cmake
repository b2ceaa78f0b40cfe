# Finds the llama.cpp shared libraries that scripts/llama.sh (run by scripts/bootstrap.sh) builds into
# the per-user cache, and defines the imported targets LlamaCpp::llama, LlamaCpp::mtmd and
# LlamaCpp::ggml_base (the GGUF reader and writer), LlamaCpp::ggml_cpu (the CPU back end's registration). QUENLITH_LLAMA_PREFIX names another folder with the
# same include/ and lib/ layout.
set(QUENLITH_LLAMA_PREFIX "" CACHE PATH "Folder of the llama.cpp build (default: scripts/llama.sh --print-prefix)")

if(QUENLITH_LLAMA_PREFIX)
  set(_llama_prefix ${QUENLITH_LLAMA_PREFIX})
else()
  # The cache key names the compiler the bootstrap used (CXX or c++), not the one of this build.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=CXX --unset=CC ${PROJECT_SOURCE_DIR}/scripts/llama.sh --print-prefix
    OUTPUT_VARIABLE _llama_prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _llama_rc)
  if(NOT _llama_rc EQUAL 0)
    set(_llama_prefix "")
  endif()
endif()

find_path(LlamaCpp_INCLUDE_DIR mtmd-helper.h PATHS ${_llama_prefix}/include NO_DEFAULT_PATH)
find_library(LlamaCpp_llama_LIBRARY llama PATHS ${_llama_prefix}/lib NO_DEFAULT_PATH)
find_library(LlamaCpp_mtmd_LIBRARY mtmd PATHS ${_llama_prefix}/lib NO_DEFAULT_PATH)
find_library(LlamaCpp_ggml_LIBRARY ggml PATHS ${_llama_prefix}/lib NO_DEFAULT_PATH)
find_library(LlamaCpp_ggml_base_LIBRARY ggml-base PATHS ${_llama_prefix}/lib NO_DEFAULT_PATH)
find_library(LlamaCpp_ggml_cpu_LIBRARY ggml-cpu PATHS ${_llama_prefix}/lib NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(LlamaCpp
  REQUIRED_VARS LlamaCpp_INCLUDE_DIR LlamaCpp_llama_LIBRARY LlamaCpp_mtmd_LIBRARY LlamaCpp_ggml_LIBRARY
                LlamaCpp_ggml_base_LIBRARY LlamaCpp_ggml_cpu_LIBRARY
  REASON_FAILURE_MESSAGE "run scripts/bootstrap.sh, which builds llama.cpp into ${_llama_prefix}")

if(LlamaCpp_FOUND AND NOT TARGET LlamaCpp::llama)
  foreach(_lib ggml_base ggml_cpu ggml llama mtmd)
    add_library(LlamaCpp::${_lib} SHARED IMPORTED GLOBAL)
    set_target_properties(LlamaCpp::${_lib} PROPERTIES
      IMPORTED_LOCATION ${LlamaCpp_${_lib}_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${LlamaCpp_INCLUDE_DIR}
      INTERFACE_COMPILE_DEFINITIONS LLAMA_SHARED)
  endforeach()
  set_property(TARGET LlamaCpp::ggml_cpu APPEND PROPERTY INTERFACE_LINK_LIBRARIES LlamaCpp::ggml_base)
  set_property(TARGET LlamaCpp::ggml APPEND PROPERTY INTERFACE_LINK_LIBRARIES LlamaCpp::ggml_base)
  set_property(TARGET LlamaCpp::llama APPEND PROPERTY INTERFACE_LINK_LIBRARIES LlamaCpp::ggml)
  set_property(TARGET LlamaCpp::mtmd APPEND PROPERTY INTERFACE_LINK_LIBRARIES LlamaCpp::llama)
endif()
