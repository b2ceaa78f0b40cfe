# Run by the thread_safety target (cmake -P): every .cpp file of src/ and apps/ that the lock check does
# not parse must be out of the lock contracts' reach, or the analysis passes for code it never read. A
# file left out fails the check when it
#   - takes a lock (a guard, a locked section, unlock() or try_lock(), a run-time check that a lock is
#     held; a bare lock() is left to the guards and the unlock() beside it, as std::weak_ptr has one),
#   - names a lock contract or holds a lock itself (an annotation, a checked mutex, a queue checker), or
#   - defines members of a class that holds one (a class whose body holds a lock or names a contract,
#     wherever in src/ or apps/ it is declared).
# Each file left out must say why (a reason that names no such file, or a file the check parses, fails it
# too), and so does a file that is neither parsed nor given a reason.
#   -DROOT=<source folder> -DCHECKED=<the parsed files, one absolute path a line>
#   -DLEFT_OUT=<the files left out, `<path from ROOT>|<reason>` a line>
cmake_minimum_required(VERSION 3.25)

# Whatever takes, holds or names a lock. Matched on the text without its comments and literals.
set(lock_words GUARDED_BY PT_GUARDED_BY REQUIRES EXCLUDES ACQUIRE RELEASE TRY_ACQUIRE ASSERT_CAPABILITY
               CAPABILITY SCOPED_CAPABILITY NO_THREAD_SAFETY_ANALYSIS CheckedMutex CheckedRecursiveMutex
               BasicCheckedMutex PolicyStateLock QueueChecker LockGuard UniqueLock LockedSection
               std::mutex std::recursive_mutex std::shared_mutex std::lock_guard std::unique_lock
               std::scoped_lock)
list(JOIN lock_words "|" lock_alternatives)
set(lock_pattern "(^|[^A-Za-z0-9_])(${lock_alternatives})([^A-Za-z0-9_]|$)")
set(lock_call_pattern "(\\.|->)(unlock|try_lock|expectHeld|expectLocked|expectCurrent)[ \t\n]*\\(")

# `variable`: the file's text without comments, string and character literals, and its semicolons
# (a list separator to CMake) as ` @; `.
function(_code_of file variable)
  file(READ ${file} text)
  string(REPLACE ";" " @; " text "${text}")
  string(REGEX REPLACE "\\\\\n" " " text "${text}")
  string(REGEX REPLACE "\"([^\"\\\\\n]|\\\\.)*\"" "\"\"" text "${text}")
  string(REGEX REPLACE "'([^'\\\\\n]|\\\\.)+'" "' '" text "${text}")
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# Why `code` is within the lock contracts' reach, or nothing.
function(_lock_use code variable)
  set(use "")
  if(code MATCHES "${lock_pattern}")
    set(use "it names ${CMAKE_MATCH_2}")
  elseif(code MATCHES "${lock_call_pattern}")
    set(use "it calls ${CMAKE_MATCH_2}()")
  endif()
  set(${variable} "${use}" PARENT_SCOPE)
endfunction()

# The classes (and structs) of `code` whose own body holds a lock or names a contract.
function(_lock_holders code variable)
  set(name_pattern "(enum[ \t\n]+)?(class|struct)([ \t\n]+([A-Z_]+\\([^)]*\\)|SCOPED_CAPABILITY|alignas\\([^)]*\\)))*[ \t\n]+[A-Za-z_][A-Za-z0-9_]*")
  string(REGEX MATCHALL "${name_pattern}|[{}]|@;|${lock_alternatives}" tokens "${code}")
  set(scopes "")   # one entry a brace: the class it opens, or `-`
  set(pending "-") # the class whose body the next brace opens
  set(holders "")
  foreach(token IN LISTS tokens)
    if(token STREQUAL "{")
      list(APPEND scopes "${pending}")
      set(pending "-")
    elseif(token STREQUAL "}")
      if(scopes)
        list(POP_BACK scopes)
      endif()
    elseif(token STREQUAL "@;")
      set(pending "-")
    elseif(token MATCHES "^enum[ \t\n]")
      set(pending "-")
    elseif(token MATCHES "^(class|struct)[ \t\n]" AND token MATCHES "([A-Za-z_][A-Za-z0-9_]*)$")
      set(pending "${CMAKE_MATCH_1}")
    elseif(token MATCHES "^(${lock_alternatives})$")
      # The innermost class around it.
      set(innermost "")
      foreach(scope IN LISTS scopes)
        if(NOT scope STREQUAL "-")
          set(innermost "${scope}")
        endif()
      endforeach()
      if(innermost)
        list(APPEND holders "${innermost}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES holders)
  set(${variable} "${holders}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources ${ROOT}/src/*.cpp ${ROOT}/apps/*.cpp)
file(GLOB_RECURSE declarations ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/src/*.h
                               ${ROOT}/apps/*.cpp ${ROOT}/apps/*.hpp ${ROOT}/apps/*.h)
file(STRINGS ${CHECKED} checked)
file(STRINGS ${LEFT_OUT} reasons)

set(failures "")
set(explained "")
foreach(line IN LISTS reasons)
  if(NOT line MATCHES "^([^|]+)\\|(.*)$")
    continue()
  endif()
  set(file "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" reason)
  if(NOT EXISTS ${ROOT}/${file})
    string(APPEND failures "\n  ${file} is left out, but there is no such file")
  elseif(reason STREQUAL "")
    string(APPEND failures "\n  ${file} is left out without a reason")
  elseif(${ROOT}/${file} IN_LIST checked)
    string(APPEND failures "\n  ${file} is given a reason to be left out, but it is parsed")
  endif()
  list(APPEND explained ${ROOT}/${file})
endforeach()

set(left_out "")
foreach(source IN LISTS sources)
  if(NOT source IN_LIST checked)
    list(APPEND left_out ${source})
  endif()
endforeach()

if(left_out)
  # The classes that hold a lock, from every file that names one.
  set(holders "")
  foreach(declaration IN LISTS declarations)
    _code_of(${declaration} code)
    if(code MATCHES "${lock_pattern}")
      _lock_holders("${code}" found)
      list(APPEND holders ${found})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES holders)

  foreach(source IN LISTS left_out)
    file(RELATIVE_PATH relative ${ROOT} ${source})
    set(why "")
    if(NOT source IN_LIST explained)
      set(why "it is neither parsed nor given a reason to be left out")
    endif()
    _code_of(${source} code)
    _lock_use("${code}" use)
    if(use)
      set(why "${use}")
    else()
      foreach(holder IN LISTS holders)
        string(FIND "${code}" "${holder}::" at)
        if(at GREATER_EQUAL 0 AND code MATCHES "(^|[^A-Za-z0-9_])${holder}::~?[A-Za-z_][A-Za-z0-9_]*[ \t\n]*\\(")
          set(why "it defines members of ${holder}, which holds a lock")
          break()
        endif()
      endforeach()
    endif()
    if(why)
      string(APPEND failures "\n  ${relative} is left out of the lock check, but ${why}")
    endif()
  endforeach()
endif()

if(failures)
  message(FATAL_ERROR "files the lock check does not parse:${failures}")
endif()
