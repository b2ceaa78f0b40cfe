# One static library per module: every .cpp under the module's folder is a source of it, so adding a
# file never needs an edit here. Includes are written from src/ ("platform/json/canonical_writer.hpp").
include(${CMAKE_CURRENT_LIST_DIR}/QuenlithPrecompiledHeaders.cmake)

# The fuzz configuration may compile only the sources its targets link (scripts/fuzz.sh finds them):
# a file naming one source a line, from src/. Empty: every source of every linked library.
set(QUENLITH_FUZZ_SOURCES "" CACHE FILEPATH "Sources of src/ the fuzz targets link (fuzz configuration only)")
if(QUENLITH_FUZZ AND QUENLITH_FUZZ_SOURCES)
  file(STRINGS ${QUENLITH_FUZZ_SOURCES} _quenlith_fuzz_sources)
  list(TRANSFORM _quenlith_fuzz_sources PREPEND ${PROJECT_SOURCE_DIR}/src/)
  # A change of the list configures again.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUENLITH_FUZZ_SOURCES})
endif()

# Compiles `target`'s files `batch` at a time as one unit (nothing when batch is 1 or less). GCC takes
# the files a unit includes for headers, and warns of every type from a file's unnamed namespace that a
# class uses, which is what the file means.
function(quenlith_unity target batch)
  if(batch GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${batch})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# UNITY: the library's files are compiled a few at a time as one translation unit, which parses the
# standard library and nlohmann::json once per unit instead of once per file. Only for a library whose
# files never define the same name in their unnamed namespaces (or as static), so that what is private to
# one file cannot meet another file's private names.
set(QUENLITH_LIBRARY_UNITY_BATCH "4" CACHE STRING "Files of a UNITY library compiled together (1: each alone)")

function(quenlith_module name)
  cmake_parse_arguments(Q "UNITY" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources AND DEFINED _quenlith_fuzz_sources)
    set(linked)
    foreach(source IN LISTS sources)
      if(source IN_LIST _quenlith_fuzz_sources)
        list(APPEND linked ${source})
      endif()
    endforeach()
    if(NOT linked)
      # Still a static library, which the module's own settings expect; no fuzz target links a file of it.
      set(linked ${CMAKE_CURRENT_BINARY_DIR}/${name}_unlinked.cpp)
      file(CONFIGURE OUTPUT ${linked} CONTENT "// No fuzz target links a source of ${name}.\n")
    endif()
    set(sources ${linked})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
    quenlith_library_headers(${name})
    if(Q_UNITY)
      quenlith_unity(${name} ${QUENLITH_LIBRARY_UNITY_BATCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
  endif()
endfunction()

# The optimisation of the tests' own files. The libraries under test keep the build type's (-O2 as
# shipped); the tests' own code mostly waits on what it tests, and unoptimised it compiles in four
# fifths of the time it takes at -O1 and runs the same checks as fast. Empty: the build type's.
set(QUENLITH_TEST_OPTIMIZATION "-O0" CACHE STRING "Optimisation flag of the test programs' own sources")

# The tests' own files are compiled a few at a time as one translation unit: most of a test file's
# compile time is GoogleTest, nlohmann::json and the standard library, parsed and instantiated once per
# unit. 1: every file on its own (which shows a missing include or a name two files both define).
set(QUENLITH_TEST_UNITY_BATCH "16" CACHE STRING "Test files compiled together as one unit (1: each alone)")

# A GoogleTest program from every .cpp of the current tests/<module>/ folder. COST: about how many
# seconds one of its tests takes. A run without timings of an earlier one (a fresh clone) starts the
# costly tests first, so that a long one is not what the run waits for alone at its end.
function(quenlith_test name)
  cmake_parse_arguments(Q "" "COST" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} quenlith_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUENLITH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QUENLITH_BINARY_DIR="${PROJECT_BINARY_DIR}")
  quenlith_test_headers(${name})
  quenlith_unity(${name} ${QUENLITH_TEST_UNITY_BATCH})
  if(QUENLITH_TEST_OPTIMIZATION)
    target_compile_options(${name} PRIVATE ${QUENLITH_TEST_OPTIMIZATION})
  endif()
  set(cost)
  if(Q_COST)
    set(cost COST ${Q_COST})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QUENLITH_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${cost})
  set_property(GLOBAL APPEND PROPERTY QUENLITH_TEST_PROGRAMS ${name})
endfunction()

# Objects of a program built several times from the same sources (signed as different identities):
# compiled once, as an executable's objects are; each program lists $<TARGET_OBJECTS:<name>>.
function(quenlith_program_objects name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE)
endfunction()

# A Google Benchmark program from one source file.
function(quenlith_bench name source)
  cmake_parse_arguments(Q "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY QUENLITH_BENCH_PROGRAMS ${name})
endfunction()

# A libFuzzer target (clang only, configured with QUENLITH_FUZZ=ON).
function(quenlith_fuzz name source)
  cmake_parse_arguments(Q "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${Q_LIBS})
  set_property(GLOBAL APPEND PROPERTY QUENLITH_FUZZ_TARGETS ${name})
endfunction()

# Adds a subdirectory only when it has a CMakeLists.txt, so modules can land one at a time.
function(quenlith_add_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt (for apps/, tools/, bench/ and fuzz/, whose
# entries only link libraries of src/ and never each other).
function(quenlith_add_all_present)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
