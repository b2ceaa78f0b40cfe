# Run by ctest (cmake -P): the lock check's coverage check (cmake/QuenlithThreadSafetyCoverage.cmake)
# on a small tree of its own, one case a row: which files are parsed, which are left out and why, and
# whether the check must pass or what it must say. A file left out that takes a lock, names a lock
# contract, or defines a member of a class that holds a lock (in a file that names no lock itself) must
# fail it; a file that only mentions a lock in a comment or a string, or has nothing to do with one,
# may be left out with a reason.
#   -DSCRIPT=<QuenlithThreadSafetyCoverage.cmake> -DWORK=<an empty folder of the test's own>
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})

# The tree: a class holding a lock, declared in a header, and the files around it.
file(WRITE ${WORK}/src/holder/counter.hpp [=[
#pragma once
#include "platform/locks/checked_mutex.hpp"
struct Plain {
    int peek() const;
};
class Counter {
public:
    void add();
    int peek() const;
    // Its lock and what it guards.
    struct Totals {
        int sum = 0;
    };

private:
    quenlith::platform::locks::CheckedMutex mutex_;
    int value_ GUARDED_BY(mutex_) = 0;
};
]=])
file(WRITE ${WORK}/src/holder/counter_peek.cpp [=[
#include "holder/counter.hpp"
int Counter::peek() const {
    return value_;
}
]=])
file(WRITE ${WORK}/src/holder/takes.cpp [=[
#include "holder/counter.hpp"
void Counter::add() {
    quenlith::platform::locks::LockGuard lock(mutex_);
    ++value_;
}
]=])
file(WRITE ${WORK}/src/holder/annotated.cpp [=[
#include "platform/locks/thread_safety_annotations.hpp"
struct Shared;
void touch(Shared& shared) REQUIRES(shared);
]=])
file(WRITE ${WORK}/src/holder/calls.cpp [=[
template <class Lockable>
void hold(Lockable& other) {
    other.try_lock();
}
]=])
file(WRITE ${WORK}/src/holder/plain.cpp [=[
#include "holder/counter.hpp"
// Plain is not Counter, whose LockGuard and GUARDED_BY(mutex_) are no business of this file.
int Plain::peek() const {
    const char* note = "Counter::peek() takes no LockGuard";
    return note[0] == '{' ? 1 : 0;
}
]=])
file(WRITE ${WORK}/src/holder/nested.cpp [=[
#include "holder/counter.hpp"
int sum(const Counter::Totals& totals) {
    return totals.sum;
}
]=])
file(WRITE ${WORK}/apps/tool/main.cpp [=[
int main() {
    return 0;
}
]=])
set(all src/holder/counter_peek.cpp src/holder/takes.cpp src/holder/annotated.cpp src/holder/calls.cpp
        src/holder/plain.cpp src/holder/nested.cpp apps/tool/main.cpp)

# <name>|<files left out, `,` between>|<reasons: `<file>=<reason>`, `,` between>|<what it must say, or `passes`>
set(cases
  "every file parsed|||passes"
  "a plain file left out with its reason|src/holder/plain.cpp|src/holder/plain.cpp=clang cannot read it|passes"
  "a program's entry left out with its reason|apps/tool/main.cpp|apps/tool/main.cpp=its own flags|passes"
  "a use of a member of a class inside a lock holder, left out|src/holder/nested.cpp|src/holder/nested.cpp=a reason|passes"
  "a member of a lock holder left out|src/holder/counter_peek.cpp|src/holder/counter_peek.cpp=a reason|src/holder/counter_peek.cpp is left out of the lock check, but it defines members of Counter, which holds a lock"
  "a file that takes a lock left out|src/holder/takes.cpp|src/holder/takes.cpp=a reason|src/holder/takes.cpp is left out of the lock check, but it names LockGuard"
  "a file that names a contract left out|src/holder/annotated.cpp|src/holder/annotated.cpp=a reason|src/holder/annotated.cpp is left out of the lock check, but it names REQUIRES"
  "a file that calls try_lock() left out|src/holder/calls.cpp|src/holder/calls.cpp=a reason|src/holder/calls.cpp is left out of the lock check, but it calls try_lock()"
  "a file neither parsed nor given a reason|src/holder/plain.cpp||src/holder/plain.cpp is left out of the lock check, but it is neither parsed nor given a reason"
  "a reason for no such file||src/holder/gone.cpp=a reason|src/holder/gone.cpp is left out, but there is no such file"
  "a reason for a file that is parsed||src/holder/plain.cpp=a reason|src/holder/plain.cpp is given a reason to be left out, but it is parsed"
  "a file left out without a reason|src/holder/plain.cpp|src/holder/plain.cpp= |src/holder/plain.cpp is left out without a reason")

set(failures "")
foreach(row IN LISTS cases)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 left)
  list(GET fields 2 given)
  list(GET fields 3 expected)
  string(REPLACE "," ";" left "${left}")
  string(REPLACE "," ";" given "${given}")
  set(checked "")
  foreach(file IN LISTS all)
    if(NOT file IN_LIST left)
      string(APPEND checked "${WORK}/${file}\n")
    endif()
  endforeach()
  set(reasons "")
  foreach(entry IN LISTS given)
    string(REPLACE "=" "|" entry "${entry}")
    string(APPEND reasons "${entry}\n")
  endforeach()
  file(WRITE ${WORK}/checked.txt "${checked}")
  file(WRITE ${WORK}/left_out.txt "${reasons}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -DCHECKED=${WORK}/checked.txt
                          -DLEFT_OUT=${WORK}/left_out.txt -P ${SCRIPT}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  string(REPLACE "${WORK}/" "" output "${output}")
  if(expected STREQUAL "passes")
    if(NOT status EQUAL 0)
      string(APPEND failures "\n  ${name}: refused (${output})")
    endif()
  elseif(status EQUAL 0)
    string(APPEND failures "\n  ${name}: passed")
  else()
    string(FIND "${output}" "${expected}" at)
    if(at LESS 0)
      string(APPEND failures "\n  ${name}: refused for another reason (${output})")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "the coverage check does not hold as listed:${failures}")
endif()
