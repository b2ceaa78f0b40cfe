# Fails when a program refers to a dynamic symbol it must not use.
#
#   cmake -DPROGRAM=<file> -DNM=<nm> -DFORBIDDEN=<regular expression> -P QuenlithCheckDynamicSymbols.cmake
#
# Each symbol `nm -D` lists, defined or undefined, is matched against FORBIDDEN; a program whose
# dynamic symbols cannot be read, or that lists none, fails too, so a check that read nothing never
# passes.
foreach(required PROGRAM NM FORBIDDEN)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "${required} is not given")
  endif()
endforeach()
execute_process(COMMAND ${NM} -D ${PROGRAM} OUTPUT_VARIABLE listing ERROR_VARIABLE problem RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${PROGRAM} failed (${status}): ${problem}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(count 0)
set(forbidden)
foreach(line IN LISTS lines)
  # "<value> <type> <name>" or "<type> <name>" for an undefined symbol; the name may carry "@VERSION".
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    set(symbol "${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
    if(symbol MATCHES "${FORBIDDEN}")
      list(APPEND forbidden "${symbol}")
    endif()
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} lists no dynamic symbol: its symbols were not read")
endif()
if(forbidden)
  list(REMOVE_DUPLICATES forbidden)
  list(JOIN forbidden ", " names)
  message(FATAL_ERROR "${PROGRAM} refers to ${names}, which match \"${FORBIDDEN}\"")
endif()
message(STATUS "${PROGRAM}: ${count} dynamic symbols, none matching \"${FORBIDDEN}\"")
