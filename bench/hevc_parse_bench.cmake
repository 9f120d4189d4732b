# A 1080p x265 stream made at build time, and libavcodec's HEVC parser to compare with.
find_package(PkgConfig REQUIRED)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(${name} PRIVATE PkgConfig::AVCODEC)
set(hevc_bench_stream ${CMAKE_CURRENT_BINARY_DIR}/hevc_parse_bench_1080p.hevc)
add_custom_command(OUTPUT ${hevc_bench_stream}
  COMMAND /bin/sh -c "/usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 60 -pix_fmt yuv420p -f yuv4mpegpipe - | /usr/bin/x265 --input - --y4m --preset ultrafast --bframes 0 --keyint 30 --slices 2 --colorprim bt709 --transfer bt709 --colormatrix bt709 --range limited --log-level error --no-progress -o \"$0\"" ${hevc_bench_stream}
  COMMENT "Encoding the parse benchmark's 1080p stream with x265"
  VERBATIM)
add_custom_target(hevc_parse_bench_stream DEPENDS ${hevc_bench_stream})
add_dependencies(${name} hevc_parse_bench_stream)
target_compile_definitions(${name} PRIVATE HEVC_BENCH_STREAM="${hevc_bench_stream}")
# The stream is read as the other HEVC benchmarks read theirs.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/hevc_bench_stream.cpp)
