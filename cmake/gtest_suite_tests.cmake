# One ctest test per GoogleTest suite of a test program, in place of one per test:
# starting a Linux test program (libobs and its libraries) costs more than most of
# its tests. The suites are listed when ctest starts, as gtest_discover_tests'
# PRE_TEST mode does, so a rebuilt program's new tests are found without configuring.
#
# A program's tests are split into groups, each with a GoogleTest filter and the
# ctest properties its tests need: call corvantine_suite_group for each, in order,
# then corvantine_suite_tests. Each suite of a group becomes the test <prefix><Suite>,
# running that group's tests of the suite in one process. A suite whose tests fall in
# more than one group keeps the plain name in the last group it is in and takes
# <prefix><Suite>:<group> in the others.

set(corvantine_suite_tests_script ${CMAKE_CURRENT_LIST_DIR}/gtest_suite_tests_add.cmake)

# A group of target's tests: those that filter (GoogleTest syntax; empty for all)
# picks, with the ctest properties that follow it.
function(corvantine_suite_group target name filter)
  if(NOT name MATCHES "^[A-Za-z0-9_]+$")
    message(FATAL_ERROR "corvantine_suite_group: '${name}' is not a group name")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY CORVANTINE_SUITE_GROUPS ${name})
  set_property(TARGET ${target} PROPERTY CORVANTINE_SUITE_FILTER_${name} "${filter}")
  set_property(TARGET ${target} PROPERTY CORVANTINE_SUITE_PROPERTIES_${name} "${ARGN}")
endfunction()

# Registers target's suites of the groups given so far. OWN_PROCESS lists, in
# GoogleTest's filter syntax (patterns joined by ':', or a CMake list of them), the
# tests that still run in a process each: those need one fresh, as the first test in
# it. They are named <prefix><Suite>.<Test> and take their group's properties. A
# suite's timeout is TIMEOUT_PER_TEST (300 s unless given) for each test it runs.
function(corvantine_suite_tests target)
  cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT_PER_TEST" "OWN_PROCESS" ${ARGN})
  if(NOT ARG_TIMEOUT_PER_TEST)
    set(ARG_TIMEOUT_PER_TEST 300)
  endif()
  string(REPLACE ";" ":" own "${ARG_OWN_PROCESS}")
  if(own MATCHES "-")
    message(FATAL_ERROR "corvantine_suite_tests: OWN_PROCESS takes positive patterns only: ${own}")
  endif()
  get_property(groups TARGET ${target} PROPERTY CORVANTINE_SUITE_GROUPS)

  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  set(tests_file ${base}_tests.cmake)
  # The groups as variables of the include file: a group's properties are a list.
  set(groups_code "    set(corvantine_suite_groups ${groups})\n")
  foreach(name IN LISTS groups)
    get_property(filter TARGET ${target} PROPERTY CORVANTINE_SUITE_FILTER_${name})
    get_property(properties TARGET ${target} PROPERTY CORVANTINE_SUITE_PROPERTIES_${name})
    string(APPEND groups_code
      "    set(corvantine_suite_filter_${name} [==[${filter}]==])\n"
      "    set(corvantine_suite_properties_${name} [==[${properties}]==])\n")
  endforeach()
  # The tests file is made again when the program, this list or the script is newer.
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${tests_file}]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${corvantine_suite_tests_script}]==])\n"
    "${groups_code}"
    "    include([==[${corvantine_suite_tests_script}]==])\n"
    "    corvantine_add_suite_tests(\n"
    "      EXECUTABLE [==[$<TARGET_FILE:${target}>]==]\n"
    "      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      PREFIX [==[${ARG_PREFIX}]==]\n"
    "      OWN_PROCESS [==[${own}]==]\n"
    "      TIMEOUT_PER_TEST ${ARG_TIMEOUT_PER_TEST}\n"
    "      TESTS_FILE [==[${tests_file}]==])\n"
    "  endif()\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
