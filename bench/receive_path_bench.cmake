# A 1080p60 x265 stream made at build time.
set(receive_bench_stream ${CMAKE_CURRENT_BINARY_DIR}/receive_path_bench_1080p60.hevc)
add_custom_command(OUTPUT ${receive_bench_stream}
  COMMAND /bin/sh -c "/usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v 120 -pix_fmt yuv420p -f yuv4mpegpipe - | /usr/bin/x265 --input - --y4m --preset ultrafast --bframes 0 --keyint 120 --colorprim bt709 --transfer bt709 --colormatrix bt709 --range limited --log-level error --no-progress -o \"$0\"" ${receive_bench_stream}
  COMMENT "Encoding the receive benchmark's 1080p60 stream with x265"
  VERBATIM)
add_custom_target(receive_path_bench_stream DEPENDS ${receive_bench_stream})
add_dependencies(${name} receive_path_bench_stream)
target_compile_definitions(${name} PRIVATE RECEIVE_BENCH_STREAM="${receive_bench_stream}")
# The stream is read as the other HEVC benchmarks read theirs.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/hevc_bench_stream.cpp)
