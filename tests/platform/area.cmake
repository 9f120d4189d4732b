# The tests of what the platform adds to libobs make OBS draw.
set(CORVANTINE_RENDERING_TESTS "ObsDirect3D11.*:ObsDirect3D11DeathTest.*:MainRendered.*")
# The simulated HEVC encoder runs libx265 in the test program.
set(CORVANTINE_SLOW_UNWIND_TESTS "HevcEncoderTest.*")

# Tests that run in a process of their own, not with their suite (tests/CMakeLists.txt).
set(CORVANTINE_OWN_PROCESS_TESTS
  # The layer keeps OBS's Direct3D 11 device once a test has made it: a machine without
  # an adapter is seen only in a process where none was made.
  "ObsDirect3D11.AMachineWithoutAnAdapterDrawsWithLibobsOwnRenderer")
