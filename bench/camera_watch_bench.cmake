# Real libobs with the built module, and the Tessary stand-in as a child process.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(${name} PRIVATE obs_test_host tessary_standin)
