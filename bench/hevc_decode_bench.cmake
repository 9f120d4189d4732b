# The 1080p stream comes from the decoder tests' fixtures; the comparison
# decodes it with Debian's libavcodec directly.
if(TARGET decoder_fixtures)
  add_dependencies(${name} decoder_fixtures)
endif()
target_compile_definitions(${name} PRIVATE CORVANTINE_DECODER_FIXTURES="${corvantine_decoder_fixtures_dir}")
find_package(PkgConfig REQUIRED)
pkg_check_modules(corvantine_bench_libav REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(${name} PRIVATE PkgConfig::corvantine_bench_libav)
