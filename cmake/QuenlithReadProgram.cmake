# The shared first step of the scripts that check what a built program refers to
# (QuenlithCheckNeededLibraries.cmake, QuenlithCheckDynamicSymbols.cmake), run with cmake -P.
#
#   quenlith_read_program(<tool variable> <option> <output variable>)
#
# Fails unless PROGRAM, FORBIDDEN and the tool variable are given, then runs `<tool> <option> PROGRAM`
# and sets <output variable> to what it printed; a tool that fails fails the check.
function(quenlith_read_program tool option output)
  foreach(required PROGRAM ${tool} FORBIDDEN)
    if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
      message(FATAL_ERROR "${required} is not given")
    endif()
  endforeach()
  execute_process(COMMAND ${${tool}} ${option} ${PROGRAM} OUTPUT_VARIABLE listing ERROR_VARIABLE problem
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${${tool}} ${option} ${PROGRAM} failed (${status}): ${problem}")
  endif()
  set(${output} "${listing}" PARENT_SCOPE)
endfunction()
