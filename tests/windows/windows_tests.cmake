# The Windows build's tests: the areas' own test files, built with mingw-w64 and
# GoogleTest from Debian's source package, run by ctest under wine.

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine-run ${PROJECT_BINARY_DIR}/wine-prefix)

set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# googletest names its targets GTest::gtest and so on itself.
foreach(library gtest gtest_main gmock gmock_main)
  target_compile_options(${library} PRIVATE -Wno-error)
  corvantine_test_target(${library})
endforeach()

# Areas that test the Linux stand-in itself have no Windows counterpart.
set(corvantine_linux_only_areas platform)

# What wine 8 lacks, as asked of it: dnsapi.dll exports no DnsServiceBrowse,
# DnsServiceResolve, DnsServiceRegister or DnsServiceDeRegister; a d3d11 device
# answers E_NOINTERFACE for ID3D11VideoDevice and its context for
# ID3D11VideoContext; CLSID_AACMFTEncoder is not registered and MFTEnumEx finds
# no AAC or HEVC encoder. Real libobs here is Debian's Linux library: there is
# no obs.dll of OBS to load under wine, only the stand-in of the load check.

# Every area's test files, run under wine or left out with the reason, for the
# summary of the wine run (scripts/test prints it).
set(corvantine_wine_files ${PROJECT_BINARY_DIR}/wine-test-files.txt)
file(WRITE ${corvantine_wine_files} "")

# Leaves out of an area's sources the files its linux_only.txt names (one file
# name a line, relative to the area folder, with its reason after a '#').
function(corvantine_windows_sources area sources_var)
  if(area IN_LIST corvantine_linux_only_areas)
    foreach(path IN LISTS ${sources_var})
      if(path MATCHES "_test\\.cpp$")
        file(RELATIVE_PATH name ${CMAKE_CURRENT_SOURCE_DIR} ${path})
        file(APPEND ${corvantine_wine_files} "left out: ${name}: a test of the Linux stand-in itself\n")
      endif()
    endforeach()
    set(${sources_var} "" PARENT_SCOPE)
    return()
  endif()
  set(sources ${${sources_var}})
  set(list_file ${CMAKE_CURRENT_SOURCE_DIR}/${area}/linux_only.txt)
  if(EXISTS ${list_file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
    file(STRINGS ${list_file} lines)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "#.*" "" name "${line}")
      string(STRIP "${name}" name)
      if(name STREQUAL "")
        continue()
      endif()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${area}/${name})
      if(NOT EXISTS ${path})
        message(FATAL_ERROR "${list_file} names ${name}, which does not exist")
      endif()
      list(REMOVE_ITEM sources ${path})
      string(REGEX REPLACE "^[^#]*#[ ]*" "" reason "${line}")
      file(APPEND ${corvantine_wine_files} "left out: ${area}/${name}: ${reason}\n")
    endforeach()
  endif()
  foreach(path IN LISTS sources)
    if(path MATCHES "_test\\.cpp$")
      file(RELATIVE_PATH name ${CMAKE_CURRENT_SOURCE_DIR} ${path})
      file(APPEND ${corvantine_wine_files} "runs: ${name}\n")
    endif()
  endforeach()
  set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()

# The stand-in obs.dll beside the test programs, for those whose objects call libobs.
add_library(obs_standin SHARED windows/obs_standin.cpp)
set_target_properties(obs_standin PROPERTIES PREFIX "" OUTPUT_NAME obs
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_include_directories(obs_standin SYSTEM PRIVATE $<TARGET_PROPERTY:obs_headers,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(obs_standin PRIVATE HAVE_OBSCONFIG_H)
corvantine_test_target(obs_standin)
target_link_options(obs_standin PRIVATE -static -static-libgcc -static-libstdc++)

function(corvantine_windows_test_program target)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_differences.cpp)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  # mingw-w64's GCC 12 at -O3 warns of overlapping copies inside std::string's
  # own concatenation, a known false alarm of that compiler.
  target_compile_options(${target} PRIVATE -Wno-restrict)
  # nlohmann's JSON reader alone from the Linux include folder (src/CMakeLists.txt).
  target_include_directories(${target} SYSTEM PRIVATE ${PROJECT_BINARY_DIR}/json-include)
  add_dependencies(${target} obs_standin)
endfunction()

# The module loaded as OBS loads it, beside the stand-in obs.dll.
add_executable(dll_load_host windows/dll_load_host.cpp)
corvantine_test_target(dll_load_host)
target_link_options(dll_load_host PRIVATE -static -static-libgcc -static-libstdc++)
add_dependencies(dll_load_host obs_standin corvantine-obs)
add_test(NAME windows_dll_load COMMAND dll_load_host $<TARGET_FILE:corvantine-obs>)
set_tests_properties(windows_dll_load PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION "DLL load check: passed")

# The module's registration of its three source records, against the stand-in obs.dll.
add_executable(registered_records_tests windows/registered_records_test.cpp
  ${PROJECT_SOURCE_DIR}/src/plugin/module/register_sources.cpp)
target_include_directories(registered_records_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(registered_records_tests PRIVATE corvantine_send corvantine_plugin GTest::gtest GTest::gtest_main)
corvantine_windows_test_program(registered_records_tests)
include(GoogleTest)
gtest_discover_tests(registered_records_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
