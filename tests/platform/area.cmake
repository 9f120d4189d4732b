# The tests of what the platform adds to libobs make OBS draw.
set(CORVANTINE_RENDERING_TESTS "ObsDirect3D11.*:ObsDirect3D11DeathTest.*:MainRendered.*")
