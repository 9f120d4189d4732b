# The HEVC fixtures: encoded by x265, muxed and traced by ffmpeg at build time
# into the build folder. Tests find them through CORVANTINE_DECODER_FIXTURES.
set(decoder_fixtures_script ${CMAKE_CURRENT_SOURCE_DIR}/decoder/fixtures/make_fixtures.py)
set(decoder_fixtures_dir ${PROJECT_BINARY_DIR}/decoder_fixtures)
add_custom_command(OUTPUT ${decoder_fixtures_dir}/done
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${decoder_fixtures_dir}
  COMMAND ${CORVANTINE_PYTHON} ${decoder_fixtures_script} ${decoder_fixtures_dir}
  COMMAND ${CMAKE_COMMAND} -E touch ${decoder_fixtures_dir}/done
  DEPENDS ${decoder_fixtures_script}
  COMMENT "Encoding the decoder's HEVC fixtures with x265 and ffmpeg"
  VERBATIM)
add_custom_target(decoder_fixtures DEPENDS ${decoder_fixtures_dir}/done)
add_dependencies(${target} decoder_fixtures)
target_compile_definitions(${target} PRIVATE CORVANTINE_DECODER_FIXTURES="${decoder_fixtures_dir}")

# The Direct3D 11 decoding streams, with x265's log of the references it used.
set(decoding_fixtures_script ${CMAKE_CURRENT_SOURCE_DIR}/decoder/fixtures/make_decoding_fixtures.py)
set(decoding_fixtures_dir ${PROJECT_BINARY_DIR}/decoding_fixtures)
add_custom_command(OUTPUT ${decoding_fixtures_dir}/done
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${decoding_fixtures_dir}
  COMMAND ${CORVANTINE_PYTHON} ${decoding_fixtures_script} ${decoding_fixtures_dir}
  COMMAND ${CMAKE_COMMAND} -E touch ${decoding_fixtures_dir}/done
  DEPENDS ${decoding_fixtures_script} ${decoder_fixtures_script}
  COMMENT "Encoding the Direct3D 11 decoding streams with x265"
  VERBATIM)
add_custom_target(decoding_fixtures DEPENDS ${decoding_fixtures_dir}/done)
add_dependencies(${target} decoding_fixtures)
target_compile_definitions(${target} PRIVATE CORVANTINE_DECODING_FIXTURES="${decoding_fixtures_dir}")
