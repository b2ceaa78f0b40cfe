# Run by ctest (cmake -P): a file of lock contracts passes clang's thread-safety analysis as it is, and
# each of its faults is refused with the analysis's own diagnostic, so the build's check cannot pass
# vacuously (annotations that expand to nothing, guards the analysis does not see). The file lists its
# faults itself, one line each: `// refused N: <the diagnostic>`, and compiles fault N with -DFAULT=N.
#   -DCLANG=<clang++> -DSOURCE=<the file> -DINCLUDE=<src folder>
set(flags -std=c++23 -fsyntax-only -Wthread-safety -Werror=thread-safety -I${INCLUDE})
execute_process(COMMAND ${CLANG} ${flags} ${SOURCE} RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the sound file is refused:\n${errors}")
endif()
file(STRINGS ${SOURCE} faults REGEX "^// refused [0-9]+: ")
if(NOT faults)
  message(FATAL_ERROR "${SOURCE} lists no fault")
endif()
foreach(fault IN LISTS faults)
  string(REGEX REPLACE "^// refused ([0-9]+): (.*)$" "\\1" number "${fault}")
  string(REGEX REPLACE "^// refused ([0-9]+): (.*)$" "\\2" expected "${fault}")
  execute_process(COMMAND ${CLANG} ${flags} -DFAULT=${number} ${SOURCE} RESULT_VARIABLE status ERROR_VARIABLE errors)
  string(FIND "${errors}" "${expected}" found)
  if(status EQUAL 0)
    string(APPEND failures "\n  fault ${number} passed the check")
  elseif(found EQUAL -1)
    string(APPEND failures "\n  fault ${number} was refused for another reason:\n${errors}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "lock contracts the check lets pass:${failures}")
endif()
