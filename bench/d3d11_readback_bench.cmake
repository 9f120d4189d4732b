# The 1080p stream comes from the decoder tests' fixtures.
if(TARGET decoder_fixtures)
  add_dependencies(${name} decoder_fixtures)
endif()
target_compile_definitions(${name} PRIVATE CORVANTINE_DECODER_FIXTURES="${corvantine_decoder_fixtures_dir}")
