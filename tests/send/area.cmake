# The send side's peers: x265 and ffmpeg, the Tessary stand-in.
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/plugin/standin_process.cpp)
# The send filter's tests in libobs share the plugin tests' status and thread helpers.
if(NOT CORVANTINE_WINDOWS)
  target_sources(${target} PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/plugin/frame_filter.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/plugin/source_settings.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/plugin/source_status.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/plugin/threads_named.cpp)
endif()
# They make OBS draw the parent into the shared textures.
set(CORVANTINE_RENDERING_TESTS "SendCaptureInObs.*:ParentSizes/SendPlacementInTextures.*:SendWorkerInObs.*:Parents/FirstStream.*:Lines/SendStatusTable.*:SendToTessary.*")
# The encoder's stall rule waits out its three seconds on the real clock, twice.
set(CORVANTINE_SLOW_TESTS "HardwareHevcEncoder.StallAfterThreeSecondsButNotAfterAnIdleSpell")
# The whole road watched back in real time cannot keep its pace under the sanitizers' slowdown.
set(CORVANTINE_REAL_TIME_TESTS "SendToTessary.*:SendWorkerInObs.TessaryGoingAwayAndComingBack")
