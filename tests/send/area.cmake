# The send side's peers: x265 and ffmpeg, the Tessary stand-in.
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/plugin/standin_process.cpp)
# The send filter's tests in libobs share the plugin tests' status and thread helpers.
if(NOT CORVANTINE_WINDOWS)
  target_sources(${target} PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/plugin/source_status.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/plugin/threads_named.cpp)
endif()
