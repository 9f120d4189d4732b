# Run by ctest (through the include file that cmake/gtest_suite_tests.cmake writes):
# lists a test program's tests group by group and writes the ctest tests of its
# suites into a tests file. The groups come in the variables corvantine_suite_groups,
# corvantine_suite_filter_<group> and corvantine_suite_properties_<group>.
cmake_policy(VERSION 3.25)

# The full names (Suite.Test) of the tests that filter picks, in the program's order.
function(corvantine_suite_list executable directory filter out)
  set(args --gtest_list_tests)
  if(NOT "${filter}" STREQUAL "")
    list(APPEND args "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND ${executable} ${args}
    WORKING_DIRECTORY ${directory}
    TIMEOUT 60
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${executable} (filter '${filter}') failed: ${result}\n${output}${errors}")
  endif()
  # Names are identifiers, '/' and digits; what a '#' comment shows of a parameter
  # may hold list or bracket characters, which are of no use here.
  string(REGEX REPLACE "[][;\\]" "_" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(names "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
      set(suite ${CMAKE_MATCH_1})
    elseif(line MATCHES "^  ([A-Za-z0-9_/]+)( +#.*)?$" AND NOT "${suite}" STREQUAL "")
      list(APPEND names ${suite}.${CMAKE_MATCH_1})
    elseif(NOT line STREQUAL "" AND NOT line MATCHES "^Running main\\(\\) from .*gtest_main\\.cc$")
      message(FATAL_ERROR "${executable} --gtest_list_tests printed a line that is no suite or test: '${line}'")
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# A CMake argument holding value as it is.
function(corvantine_suite_quote value out)
  if(value MATCHES "\\]==\\]")
    message(FATAL_ERROR "Cannot quote '${value}'")
  endif()
  set(${out} "[==[${value}]==]" PARENT_SCOPE)
endfunction()

# Appends to the variable code the add_test and set_tests_properties of one test.
function(corvantine_suite_add code_var executable directory name filter timeout)
  corvantine_suite_quote("${name}" quoted_name)
  corvantine_suite_quote("${filter}" quoted_filter)
  set(text "add_test(${quoted_name} [==[${executable}]==] ${quoted_filter})\n")
  string(APPEND text "set_tests_properties(${quoted_name} PROPERTIES")
  foreach(item IN ITEMS WORKING_DIRECTORY "${directory}" TIMEOUT ${timeout} ${ARGN})
    corvantine_suite_quote("${item}" quoted_item)
    string(APPEND text " ${quoted_item}")
  endforeach()
  set(${code_var} "${${code_var}}${text})\n" PARENT_SCOPE)
endfunction()

function(corvantine_add_suite_tests)
  cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIRECTORY;PREFIX;OWN_PROCESS;TIMEOUT_PER_TEST;TESTS_FILE" "" ${ARGN})
  set(exe ${ARG_EXECUTABLE})
  set(dir ${ARG_WORKING_DIRECTORY})
  if(NOT "${ARG_OWN_PROCESS}" STREQUAL "")
    corvantine_suite_list(${exe} ${dir} "${ARG_OWN_PROCESS}" own)
    foreach(name IN LISTS own)
      set(own_${name} TRUE)
    endforeach()
  endif()

  # Each group's suites and own-process tests, and for each suite the groups it is in.
  # (Suite and test names hold no '.': a name's suite is what comes before its dot.)
  foreach(group IN LISTS corvantine_suite_groups)
    corvantine_suite_list(${exe} ${dir} "${corvantine_suite_filter_${group}}" names)
    set(suites_${group} "")
    set(own_tests_${group} "")
    foreach(name IN LISTS names)
      if(DEFINED group_of_${name})
        message(FATAL_ERROR "${name} of ${exe} is in two test groups, ${group_of_${name}} and ${group}")
      endif()
      set(group_of_${name} ${group})
      # A disabled test runs in no process, as in gtest_discover_tests' ctest tests.
      if(name MATCHES "(^|[./])DISABLED_")
        continue()
      endif()
      if(own_${name})
        list(APPEND own_tests_${group} ${name})
        continue()
      endif()
      string(REGEX REPLACE "\\..*$" "" suite ${name})
      if(NOT DEFINED tests_${group}_${suite})
        list(APPEND suites_${group} ${suite})
        list(APPEND groups_of_${suite} ${group})
      endif()
      list(APPEND tests_${group}_${suite} ${name})
    endforeach()
  endforeach()

  set(code "")
  foreach(group IN LISTS corvantine_suite_groups)
    set(properties ${corvantine_suite_properties_${group}})
    foreach(suite IN LISTS suites_${group})
      list(GET groups_of_${suite} -1 last_group)
      if(group STREQUAL last_group)
        set(name "${ARG_PREFIX}${suite}")
      else()
        set(name "${ARG_PREFIX}${suite}:${group}")
      endif()
      list(LENGTH tests_${group}_${suite} count)
      math(EXPR timeout "${count} * ${ARG_TIMEOUT_PER_TEST}")
      list(JOIN tests_${group}_${suite} ":" filter)
      # No skip expression: a skipped test's line would mark the whole suite skipped,
      # hiding a failure of another of its tests. A suite passes when its tests pass or skip.
      corvantine_suite_add(code ${exe} ${dir} "${name}" "--gtest_filter=${filter}" ${timeout} ${properties})
    endforeach()
    foreach(test IN LISTS own_tests_${group})
      corvantine_suite_add(code ${exe} ${dir} "${ARG_PREFIX}${test}" "--gtest_filter=${test}" ${ARG_TIMEOUT_PER_TEST}
        SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${properties})
    endforeach()
  endforeach()
  file(WRITE ${ARG_TESTS_FILE} "${code}")
endfunction()
