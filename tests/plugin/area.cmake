# The decoding stage's tests decode the decoder tests' HEVC fixtures.
add_dependencies(${target} decoder_fixtures decoding_fixtures)
target_compile_definitions(${target} PRIVATE
  CORVANTINE_DECODER_FIXTURES="${PROJECT_BINARY_DIR}/decoder_fixtures"
  CORVANTINE_DECODING_FIXTURES="${PROJECT_BINARY_DIR}/decoding_fixtures")
# They make OBS draw what the picture output hands it.
set(CORVANTINE_RENDERING_TESTS "PictureOutputInObs.*:CameraWatch.*:ReplaySource.EachTickShowsThePictureDueAndTheLastIsHeld")

# Holds a watch for three minutes against a library's default keep-alive.
set(CORVANTINE_SLOW_TESTS "HubSocketKeepAlive.LibraryDefaultsHoldAWatchForThreeMinutes")

# Stream a camera or play a clip in real time and count what shows.
set(CORVANTINE_REAL_TIME_TESTS "CameraWatch.*:ReplaySource.EachTickShowsThePictureDueAndTheLastIsHeld")

# The module's phone browsing still runs when libobs unloads the module at exit.
set(CORVANTINE_NO_LEAK_CHECK_TESTS "DirectProperties.*")
