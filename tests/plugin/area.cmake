# The decoding stage's tests decode the decoder tests' HEVC fixtures.
add_dependencies(${target} decoder_fixtures decoding_fixtures)
target_compile_definitions(${target} PRIVATE
  CORVANTINE_DECODER_FIXTURES="${corvantine_decoder_fixtures_dir}"
  CORVANTINE_DECODING_FIXTURES="${corvantine_decoding_fixtures_dir}")
# They make OBS draw what the picture output hands it.
set(CORVANTINE_RENDERING_TESTS "PictureOutputInObs.*:CameraWatch.*:ReplaySource.EachTickShowsThePictureDueAndTheLastIsHeld")

# Holds a watch for a minute against a library's default keep-alive.
set(CORVANTINE_SLOW_TESTS "HubSocketKeepAlive.LibraryDefaultsHoldAWatchThroughTwoPingRounds")

# Stream a camera or play a clip in real time and count what shows.
set(CORVANTINE_REAL_TIME_TESTS "CameraWatch.*:ReplaySource.EachTickShowsThePictureDueAndTheLastIsHeld")

# The module's phone browsing still runs when libobs unloads the module at exit.
set(CORVANTINE_NO_LEAK_CHECK_TESTS "DirectProperties.*")

# Tests that run in a process of their own, not with their suite (tests/CMakeLists.txt).
# The module's copy of the simulated network reads CORVANTINE_SIMULATED_PHONES once, at
# the process's first browse: a test whose phone stand-in must be found there needs a
# process that has not browsed yet.
set(CORVANTINE_OWN_PROCESS_TESTS
  # The phone Tessary does not list live must be found to be watched.
  "CameraWatch.APhoneTessaryDoesNotListLiveIsWatchedStraightAfterAllowBitExactWithSound"
  # The phone must be found for its never being dialed to show Tessary's live listing wins.
  "CameraWatch.APhoneTessaryListsLiveStaysOnTessary"
  # The watch moves to the phone only if the phone is found.
  "CameraWatch.ABlankTessaryWatchMovesToThePhoneOnceTessaryNoLongerListsItLive")
