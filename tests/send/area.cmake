# They make OBS draw the parent into the shared textures.
set(CORVANTINE_RENDERING_TESTS "SendCaptureInObs.*:ParentSizes/SendPlacementInTextures.*:SendWorkerInObs.*:Parents/FirstStream.*:Lines/SendStatusTable.*:SendToTessary.*")
# The whole road watched back in real time cannot keep its pace under the sanitizers' slowdown.
set(CORVANTINE_REAL_TIME_TESTS "SendToTessary.*:SendWorkerInObs.TessaryGoingAwayAndComingBack")
# The encoder's tests run libx265 in the test program.
set(CORVANTINE_SLOW_UNWIND_TESTS "HardwareHevcEncoder.*")
