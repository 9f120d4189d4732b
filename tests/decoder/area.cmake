# The HEVC fixtures: encoded by x265, muxed and traced by ffmpeg at build time
# into the build folder (or taken from CORVANTINE_FIXTURES_FROM's, tests/CMakeLists.txt).
# Tests find them through CORVANTINE_DECODER_FIXTURES.
set(decoder_fixtures_script ${CMAKE_CURRENT_SOURCE_DIR}/decoder/fixtures/make_fixtures.py)
set(decoding_fixtures_script ${CMAKE_CURRENT_SOURCE_DIR}/decoder/fixtures/make_decoding_fixtures.py)
if(CORVANTINE_FIXTURES_FROM)
  foreach(made IN ITEMS ${corvantine_decoder_fixtures_dir} ${corvantine_decoding_fixtures_dir})
    if(NOT EXISTS ${made}/done)
      message(FATAL_ERROR "CORVANTINE_FIXTURES_FROM: ${made} has no finished fixtures")
    endif()
  endforeach()
  add_custom_target(decoder_fixtures)
  add_custom_target(decoding_fixtures)
else()
  add_custom_command(OUTPUT ${corvantine_decoder_fixtures_dir}/done
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${corvantine_decoder_fixtures_dir}
    COMMAND ${CORVANTINE_PYTHON} ${decoder_fixtures_script} ${corvantine_decoder_fixtures_dir}
    COMMAND ${CMAKE_COMMAND} -E touch ${corvantine_decoder_fixtures_dir}/done
    DEPENDS ${decoder_fixtures_script}
    COMMENT "Encoding the decoder's HEVC fixtures with x265 and ffmpeg"
    VERBATIM)
  add_custom_target(decoder_fixtures DEPENDS ${corvantine_decoder_fixtures_dir}/done)

  # The Direct3D 11 decoding streams, with x265's log of the references it used.
  add_custom_command(OUTPUT ${corvantine_decoding_fixtures_dir}/done
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${corvantine_decoding_fixtures_dir}
    COMMAND ${CORVANTINE_PYTHON} ${decoding_fixtures_script} ${corvantine_decoding_fixtures_dir}
    COMMAND ${CMAKE_COMMAND} -E touch ${corvantine_decoding_fixtures_dir}/done
    DEPENDS ${decoding_fixtures_script} ${decoder_fixtures_script}
    COMMENT "Encoding the Direct3D 11 decoding streams with x265"
    VERBATIM)
  add_custom_target(decoding_fixtures DEPENDS ${corvantine_decoding_fixtures_dir}/done)
endif()
add_dependencies(${target} decoder_fixtures decoding_fixtures)
target_compile_definitions(${target} PRIVATE
  CORVANTINE_DECODER_FIXTURES="${corvantine_decoder_fixtures_dir}"
  CORVANTINE_DECODING_FIXTURES="${corvantine_decoding_fixtures_dir}")
