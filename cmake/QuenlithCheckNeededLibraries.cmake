# Fails when the dynamic section of a program names a library it must not need.
#
#   cmake -DPROGRAM=<file> -DREADELF=<readelf> -DFORBIDDEN=<regular expression> -P QuenlithCheckNeededLibraries.cmake
#
# Each NEEDED entry's name is matched against FORBIDDEN; a program whose section cannot be read, or
# names no library at all, fails too, so a check that read nothing never passes.
include(${CMAKE_CURRENT_LIST_DIR}/QuenlithReadProgram.cmake)
quenlith_read_program(READELF -d section)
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
