# Prints why each test of ctest's run was skipped, which ctest's own summary leaves out:
# the line after GoogleTest's "Skipped" in the test's output. Run by ctest after the tests,
# in the build directory, while the run's log still has its temporary name (the one
# without it is the run before's).
set(log "Testing/Temporary/LastTest.log.tmp")
if(NOT EXISTS "${log}")
  return()
endif()
# One line a list element: a ';' of the log would split its line, so it stands in for
# itself as a character of its own until the message is printed.
string(ASCII 31 unit_separator)
file(READ "${log}" content)
string(REPLACE ";" "${unit_separator}" content "${content}")
string(REPLACE "\n" ";" lines "${content}")
set(test "")
set(reason_follows FALSE)
set(reasons "")
foreach(line IN LISTS lines)
  if(reason_follows)
    list(APPEND reasons "\t${test}: ${line}")
    set(reason_follows FALSE)
  elseif(line MATCHES "^\\[ RUN      \\] (.*)$")
    set(test "${CMAKE_MATCH_1}")
  elseif(line MATCHES ": Skipped$")
    set(reason_follows TRUE)
  endif()
endforeach()
if(reasons)
  list(JOIN reasons "\n" text)
  string(REPLACE "${unit_separator}" ";" text "${text}")
  message("\nWhy the tests that did not run were skipped:\n${text}")
endif()
