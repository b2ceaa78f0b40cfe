# Precompiled headers: much of a translation unit's compile time is spent parsing the standard library,
# nlohmann::json and (in the tests) GoogleTest, the same in every file. With them each is parsed once
# per build instead, into one precompiled header for the libraries and one for the tests, which every
# library and every test program reuse. Only headers from outside the project go in: a change to one of
# ours never rebuilds everything.
#
#   quenlith_library_headers(<target>)  the target (a library of src/) compiles with the libraries' header
#   quenlith_test_headers(<target>)     the target (a test program) compiles with the tests' header
#
# A file still includes what it uses: the compiler only finds those headers already parsed. With
# -DQUENLITH_PRECOMPILED_HEADERS=OFF every file is compiled on its own, which shows a missing include.
include_guard(GLOBAL)

# Measured on this code base: clang loads a precompiled header lazily, and a file that parses
# nlohmann::json compiles about a third faster with one; GCC 12 reads the whole header (over 100 MB) for
# every file, which costs about as much as the parsing it saves, and a clean build was no faster with
# it. So it is clang's default only.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_quenlith_precompiled_default ON)
else()
  set(_quenlith_precompiled_default OFF)
endif()
option(QUENLITH_PRECOMPILED_HEADERS "Parse the common outside headers once per build" ${_quenlith_precompiled_default})

set(_quenlith_common_headers
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view>
  <system_error> <thread> <tuple> <unordered_map> <utility> <variant> <vector> <nlohmann/json.hpp>)

# Clang refuses a precompiled header made with another thread setting than the file's; some targets
# compile with -pthread (Threads::Threads, GLib), so the header and every target that reuses it do.
function(_quenlith_same_thread_setting target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -pthread)
  endif()
endfunction()

# One holder target per header: it compiles the header with exactly the flags of the targets that reuse
# it (position-independent code for the static libraries, position-independent executables for the
# tests), and the definitions and include folders of what it links.
function(_quenlith_header_holder name)
  cmake_parse_arguments(Q "" "PIC" "HEADERS;LIBS" ${ARGN})
  set(source ${PROJECT_BINARY_DIR}/precompiled/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Holds the precompiled header ${name} reuses.\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${Q_LIBS})
  target_precompile_headers(${name} PRIVATE ${Q_HEADERS})
  _quenlith_same_thread_setting(${name})
  if(Q_PIC STREQUAL "executable")
    # Object libraries are compiled as libraries; the tests are executables.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
endfunction()

if(QUENLITH_PRECOMPILED_HEADERS)
  _quenlith_header_holder(quenlith_library_headers_holder PIC library
    HEADERS ${_quenlith_common_headers} LIBS nlohmann_json::nlohmann_json)
endif()

function(quenlith_library_headers target)
  if(QUENLITH_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM quenlith_library_headers_holder)
    _quenlith_same_thread_setting(${target})
  endif()
endfunction()

function(quenlith_test_headers target)
  if(NOT QUENLITH_PRECOMPILED_HEADERS)
    return()
  endif()
  if(NOT TARGET quenlith_test_headers_holder)
    _quenlith_header_holder(quenlith_test_headers_holder PIC executable
      HEADERS ${_quenlith_common_headers} <fstream> <iostream> <gtest/gtest.h>
      LIBS nlohmann_json::nlohmann_json GTest::gtest)
    if(QUENLITH_TEST_OPTIMIZATION)
      target_compile_options(quenlith_test_headers_holder PRIVATE ${QUENLITH_TEST_OPTIMIZATION})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM quenlith_test_headers_holder)
  _quenlith_same_thread_setting(${target})
endfunction()
