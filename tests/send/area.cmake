# The send side's peers: x265 and ffmpeg, the Tessary stand-in.
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/plugin/standin_process.cpp)
