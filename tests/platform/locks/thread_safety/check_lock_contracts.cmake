# Run by ctest (cmake -P): lock_contracts.cpp passes clang's thread-safety analysis as it is, and each of
# its faults is refused with the analysis's own diagnostic, so the build's check cannot pass vacuously
# (annotations that expand to nothing, guards the analysis does not see).
#   -DCLANG=<clang++> -DSOURCE=<lock_contracts.cpp> -DINCLUDE=<src folder>
set(flags -std=c++23 -fsyntax-only -Wthread-safety -Werror=thread-safety -I${INCLUDE})
execute_process(COMMAND ${CLANG} ${flags} ${SOURCE} RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the sound file is refused:\n${errors}")
endif()
set(faults
  "1|writing variable 'value_' requires holding mutex 'mutex_' exclusively"
  "2|calling function 'addHeld' requires holding mutex 'mutex_' exclusively"
  "3|writing variable 'value_' requires holding mutex 'mutex_' exclusively"
  "4|mutex 'mutex_' is still held at the end of function"
  "5|reading variable 'value_' requires holding mutex 'mutex_'"
  "6|calling function 'LockGuard' requires holding mutex 'mutex_' exclusively"
  "7|calling function 'counts' requires holding mutex 'reports.lock_'")
foreach(fault IN LISTS faults)
  string(REPLACE "|" ";" parts "${fault}")
  list(GET parts 0 number)
  list(GET parts 1 expected)
  execute_process(COMMAND ${CLANG} ${flags} -DFAULT=${number} ${SOURCE} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(status EQUAL 0)
    string(APPEND failures "\n  fault ${number} passed the check")
  elseif(NOT errors MATCHES "${expected}")
    string(APPEND failures "\n  fault ${number} was refused for another reason:\n${errors}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "lock contracts the check lets pass:${failures}")
endif()
