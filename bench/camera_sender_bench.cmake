# The slow-reading hub is the Tessary stand-in, run as a child process.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/plugin/standin_process.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(${name} PRIVATE CORVANTINE_PYTHON="/usr/bin/python3"
  CORVANTINE_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers" CORVANTINE_BUILD_DIR="${PROJECT_BINARY_DIR}")
target_link_libraries(${name} PRIVATE test_support)
