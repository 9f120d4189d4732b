# Real libobs with the built module, and the Tessary stand-in as a child process.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/plugin/standin_process.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/plugin)
target_link_libraries(${name} PRIVATE obs_test_host test_support)
target_compile_definitions(${name} PRIVATE CORVANTINE_PYTHON="/usr/bin/python3"
  CORVANTINE_BUILD_DIR="${PROJECT_BINARY_DIR}"
  CORVANTINE_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers")
