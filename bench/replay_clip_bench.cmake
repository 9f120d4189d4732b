# The 1080p stream comes from the decoding tests' fixtures; libobs starts on an X display.
if(TARGET decoding_fixtures)
  add_dependencies(${name} decoding_fixtures)
endif()
target_compile_definitions(${name} PRIVATE CORVANTINE_DECODING_FIXTURES="${corvantine_decoding_fixtures_dir}")
find_package(X11 REQUIRED)
target_link_libraries(${name} PRIVATE X11::X11)
# The shared libobs start-up for the benchmarks that make OBS take frames.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/obs_bench_source.cpp)
