# Real libobs drawing a pattern, the send filter's whole road in this program,
# and the Tessary stand-in's ingest path as a child process.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/plugin/standin_process.cpp
  ${PROJECT_SOURCE_DIR}/tests/send/pattern_source.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/send)
target_link_libraries(${name} PRIVATE obs_test_host test_support)
target_compile_definitions(${name} PRIVATE CORVANTINE_PYTHON="/usr/bin/python3"
  CORVANTINE_BUILD_DIR="${PROJECT_BINARY_DIR}"
  CORVANTINE_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers")
