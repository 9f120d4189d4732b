# Real libobs drawing a pattern, the send filter's whole road in this program,
# and the Tessary stand-in's ingest path as a child process.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(${name} PRIVATE obs_test_host tessary_standin send_test_pictures)
