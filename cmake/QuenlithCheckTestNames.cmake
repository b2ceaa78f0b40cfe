# Run by ctest (cmake -P): every value-parameterised case of every test program names its parameter in
# words. A parameter type without a PrintTo or operator<< is listed by GoogleTest as raw bytes
# ("GetParam() = 40-byte object <BE-84 ...>"), and its failures then do not say which case failed.
#   -DPROGRAM_LIST=<file naming one test program a line>
file(STRINGS ${PROGRAM_LIST} programs)
foreach(program IN LISTS programs)
  execute_process(COMMAND ${program} --gtest_list_tests OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                  RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed (${status}): ${errors}")
  endif()
  string(REGEX MATCHALL "[^\n]*GetParam\\(\\) = [0-9]+-byte object <[^\n]*" raw "${listing}")
  foreach(line IN LISTS raw)
    string(STRIP "${line}" line)
    string(APPEND failures "\n  ${program}: ${line}")
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "parameters listed as raw bytes (give the parameter type a PrintTo):${failures}")
endif()
list(LENGTH programs count)
message(STATUS "${count} test programs list every parameter in words")
