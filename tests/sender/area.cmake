# The camera sender's peers: the Tessary stand-in and the plain websockets server.
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/plugin/standin_process.cpp)
