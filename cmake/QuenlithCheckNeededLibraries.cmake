# Fails when the dynamic section of a program names a library it must not need.
#
#   cmake -DPROGRAM=<file> -DREADELF=<readelf> -DFORBIDDEN=<regular expression> -P QuenlithCheckNeededLibraries.cmake
#
# Each NEEDED entry's name is matched against FORBIDDEN; a program whose section cannot be read, or
# names no library at all, fails too, so a check that read nothing never passes.
foreach(required PROGRAM READELF FORBIDDEN)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "${required} is not given")
  endif()
endforeach()
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE section ERROR_VARIABLE problem RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed (${status}): ${problem}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" entries "${section}")
if(NOT entries)
  message(FATAL_ERROR "${PROGRAM} names no needed library: its dynamic section was not read")
endif()
set(needed)
set(forbidden)
foreach(entry IN LISTS entries)
  if(entry MATCHES "\\[(.+)\\]")
    # Copied first: the next MATCHES clears the match variables before it reads them.
    set(library "${CMAKE_MATCH_1}")
    list(APPEND needed "${library}")
    if(library MATCHES "${FORBIDDEN}")
      list(APPEND forbidden "${library}")
    endif()
  endif()
endforeach()
if(forbidden)
  list(JOIN forbidden ", " names)
  message(FATAL_ERROR "${PROGRAM} needs ${names}, which match \"${FORBIDDEN}\"")
endif()
list(LENGTH needed count)
message(STATUS "${PROGRAM}: ${count} needed libraries, none matching \"${FORBIDDEN}\"")
