# Runs the benchmark PROGRAM briefly with an empty temporary folder of its own as TMPDIR and fails
# when the run fails or leaves anything in that folder. The folder lies under /tmp, not the build
# folder, so processes a benchmark starts as another user can reach what it puts there.
if(NOT PROGRAM OR NOT NAME)
  message(FATAL_ERROR "PROGRAM and NAME are required")
endif()
string(RANDOM LENGTH 12 suffix)
set(folder "/tmp/quenlith-bench-${NAME}-${suffix}")
file(REMOVE_RECURSE "${folder}")
file(MAKE_DIRECTORY "${folder}")
file(CHMOD "${folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -E env "TMPDIR=${folder}" QUENLITH_BENCH_BRIEF=1 "${PROGRAM}"
                        --benchmark_min_time=0.01
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB_RECURSE left LIST_DIRECTORIES true "${folder}/*")
file(REMOVE_RECURSE "${folder}")
if(left)
  list(JOIN left "\n  " names)
  message(FATAL_ERROR "${NAME} left in its TMPDIR:\n  ${names}\nIts output:\n${output}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NAME} failed (${status}):\n${output}")
endif()
message(STATUS "${NAME} left nothing behind")
