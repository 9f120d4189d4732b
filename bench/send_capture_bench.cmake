# libobs comes with the plug-in library, and starts on an X display.
find_package(X11 REQUIRED)
target_link_libraries(${name} PRIVATE X11::X11)
# The shared libobs start-up for the benchmarks that make OBS take frames.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/obs_bench_source.cpp)
# The capture's parent is the send tests' picture source.
target_link_libraries(${name} PRIVATE send_test_pictures)
