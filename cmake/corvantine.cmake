# Each subsystem library takes every source file of its folder tree, so that adding
# a file needs no edit here. Folders listed in EXCLUDE belong to another library.
function(corvantine_library name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${dir}/${ex}/")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    # A subsystem whose first file has not been written yet.
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} ${scope} ${ARG_DEPENDS})
  if(sources)
    corvantine_unity(${name})
  endif()
endfunction()

# Compiles a library's files CORVANTINE_UNITY_BATCH to a unit (1: each alone).
function(corvantine_unity target)
  if(CORVANTINE_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVANTINE_UNITY_BATCH})
    if(CORVANTINE_WINDOWS)
      # mingw-w64's <windows.h> brings in the compiler's intrinsics headers, which must come
      # before the SIMDe aliases of them that libobs's headers define: each unit starts with it.
      set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE "#include <windows.h>")
    endif()
  endif()
endfunction()

# Links a target with the Windows system libraries, or with their stand-in on Linux.
function(corvantine_link_system target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  if(CORVANTINE_WINDOWS)
    # mfuuid holds the Media Foundation GUIDs; mfplat itself is loaded at run time.
    target_link_libraries(${target} ${scope} ws2_32 ole32 oleaut32 bcrypt dnsapi d3d11 dxgi uuid mfuuid)
  else()
    target_link_libraries(${target} ${scope} corvantine_platform)
  endif()
endfunction()

# A test program or test helper library: the test-only compile options apply to it.
function(corvantine_test_target target)
  target_compile_options(${target} PRIVATE ${CORVANTINE_TEST_COMPILE_OPTIONS})
endfunction()
