// What this layer adds to real libobs 29 (OpenGL on Mesa under Xvfb) for OBS's
// Direct3D 11 side: the device type and device, shared keyed-mutex textures
// whose pictures another device reads, and the switch to libobs's own renderer.

#include <obs.h>

#include <corvantine_platform/obs_graphics.h>
#include <corvantine_platform/video_device.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/obs_gaps.h"
#include "obs_host.h"
#include "shared_texture_support.h"
#include "support/platform_calls.h"

namespace cp = corvantine_platform;
using corvantine::test::fail_device_call;
using shared_texture_test::DeviceAndContext;
using shared_texture_test::make_device;
using shared_texture_test::read_pixels;
using shared_texture_test::Ref;

namespace {

// The locally unique adapter identifier SetUp gives OBS's single adapter, and which
// ObsDrawsWithTheSimulatedDeviceOfAKnownAdapter later finds again through the device's DXGI
// adapter, checking both its low and high parts.
constexpr LUID kObsAdapter = {0x77, 0};
constexpr uint32_t kTextureWidth = 64;
constexpr uint32_t kTextureHeight = 32;

// Four quadrants of their own colour, so that a flip either way shows.
std::vector<std::uint8_t> quadrants() {
    // Tight BGRA rows, four bytes a pixel: 64 × 32 × 4 = 8192 bytes.
    std::vector<std::uint8_t> bgra(std::size_t{kTextureWidth} * kTextureHeight * 4);
    for (uint32_t y = 0; y < kTextureHeight; ++y) {
        for (uint32_t x = 0; x < kTextureWidth; ++x) {
            // Pixel (x, y) starts at byte (y × 64 + x) × 4; for x = 1, y = 1 that is (64 + 1) × 4
            // = 260.
            std::uint8_t* p = &bgra[(std::size_t{y} * kTextureWidth + x) * 4];
            // Bottom half adds 2, right half adds 1, so x = 40, y = 20 gives quadrant 2 + 1 = 3
            // and x = 10, y = 5 gives quadrant 0.
            const int q = (y < kTextureHeight / 2 ? 0 : 2) + (x < kTextureWidth / 2 ? 0 : 1);
            static constexpr std::uint8_t kColours[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {40, 120, 200}};
            p[0] = kColours[q][0];
            p[1] = kColours[q][1];
            p[2] = kColours[q][2];
            // Alpha is fully opaque everywhere, so drawing with blending off keeps every byte the
            // encoder compares.
            p[3] = 255;
        }
    }
    return bgra;
}

class ObsDirect3D11 : public ::testing::Test {
protected:
    // The machine gets exactly one adapter, so make_device(0) on the encoder's side lands on the
    // same adapter as OBS and can open its shared memory.
    void SetUp() override {
        cp::set_adapters({cp::hevc_adapter(L"OBS's adapter", kObsAdapter)});
        (void)corvantine::test::ObsHost::get();
    }
    void TearDown() override {
        // Both switches go back on after each test, so a test that turns one off leaves later
        // tests on the Direct3D 11 device with read-back.
        cp::set_obs_direct3d11(true);
        cp::set_obs_read_back(true);
    }

    // The encoder's side: its own device opens OBS's shared texture, takes key 1,
    // reads the picture and gives key 0 back. Empty when any step fails.
    std::vector<std::uint8_t> encoder_reads(DeviceAndContext& encoder, uint32_t handle) {
        Ref<ID3D11Texture2D> opened;
        Ref<IDXGIKeyedMutex> mutex;
        // The 32-bit handle from libobs is widened through uintptr_t to a HANDLE; AcquireSync
        // waits at most 100 ms for key 1, and a failure at any of the three steps short-circuits
        // to the empty result, which then cannot equal the quadrants.
        if (encoder.device->OpenSharedResource(reinterpret_cast<HANDLE>(std::uintptr_t{handle}),
                                               IID_PPV_ARGS(opened.out())) != S_OK ||
            opened->QueryInterface(IID_PPV_ARGS(mutex.out())) != S_OK || mutex->AcquireSync(1, 100) != S_OK) {
            return {};
        }
        std::vector<std::uint8_t> pixels = read_pixels(encoder, opened.p);
        // Releasing with key 0 hands the mutex back to OBS's side, which is why the caller can
        // later acquire with key 0 and no wait.
        EXPECT_EQ(mutex->ReleaseSync(0), S_OK);
        return pixels;
    }

    // OBS draws the quadrants through a texture renderer, as a filter draws its parent.
    gs_texrender_t* draw_quadrants(gs_texture_t*& picture) {
        const std::vector<std::uint8_t> bgra = quadrants();
        const uint8_t* planes[] = {bgra.data()};
        // The caller owns both the picture and the returned renderer and must destroy them inside
        // the graphics context, as each test does.
        picture = gs_texture_create(kTextureWidth, kTextureHeight, GS_BGRA, 1, planes, 0);
        gs_texrender_t* render = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
        EXPECT_TRUE(gs_texrender_begin(render, kTextureWidth, kTextureHeight));
        vec4 black;
        vec4_zero(&black);
        // The target is cleared first so that anything the sprite does not cover stays at zero,
        // not at whatever the memory held.
        gs_clear(GS_CLEAR_COLOR, &black, 0.0f, 0);
        // The projection maps one unit to one pixel over the whole 64 × 32 target, so the sprite
        // drawn at full size fills it exactly.
        gs_ortho(0.0f, float(kTextureWidth), 0.0f, float(kTextureHeight), -100.0f, 100.0f);
        // Blend state is pushed so that turning blending off here does not leak into later
        // drawing; the pop below restores it before the renderer ends.
        gs_blend_state_push();
        gs_enable_blending(false);
        gs_enable_depth_test(false);
        // With no culling the sprite is drawn whichever way its triangles wind, so a flipped
        // projection still produces pixels the comparison can catch.
        gs_set_cull_mode(GS_NEITHER);
        gs_effect_t* effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
        gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), picture);
        while (gs_effect_loop(effect, "Draw")) gs_draw_sprite(picture, 0, kTextureWidth, kTextureHeight);
        gs_blend_state_pop();
        gs_texrender_end(render);
        return render;
    }
};

TEST_F(ObsDirect3D11, ObsDrawsWithTheSimulatedDeviceOfAKnownAdapter) {
    obs_enter_graphics();
    const int type = gs_get_device_type();
    void* device = gs_get_device_obj();
    obs_leave_graphics();
    EXPECT_EQ(type, GS_DEVICE_DIRECT3D_11);
    ASSERT_NE(device, nullptr);
    // The object libobs hands out is the very device the platform layer exposes, not a copy or
    // another device.
    EXPECT_EQ(device, cp::obs_d3d11_device());
    Ref<IDXGIDevice> dxgi;
    ASSERT_EQ(static_cast<ID3D11Device*>(device)->QueryInterface(IID_PPV_ARGS(dxgi.out())), S_OK);
    Ref<IDXGIAdapter> adapter;
    ASSERT_EQ(dxgi->GetAdapter(adapter.out()), S_OK);
    DXGI_ADAPTER_DESC desc{};
    ASSERT_EQ(adapter->GetDesc(&desc), S_OK);
    EXPECT_EQ(desc.AdapterLuid.LowPart, kObsAdapter.LowPart);
    EXPECT_EQ(desc.AdapterLuid.HighPart, kObsAdapter.HighPart);
}

TEST_F(ObsDirect3D11, WhatObsDrawsIntoASharedTextureAnotherDeviceReads) {
    obs_enter_graphics();
    gs_texture_t* picture = nullptr;
    gs_texrender_t* render = draw_quadrants(picture);
    gs_texture_t* shared =
        gs_texture_create(kTextureWidth, kTextureHeight, GS_BGRA, 1, nullptr, GS_RENDER_TARGET | GS_SHARED_KM_TEX);
    ASSERT_NE(shared, nullptr);
    const uint32_t handle = gs_texture_get_shared_handle(shared);
    EXPECT_NE(handle, GS_INVALID_HANDLE);

    // libobs's Direct3D 11 answers, in order; the texture starts acquired with key 0.
    struct Step {
        const char* what;
        bool acquire;
        uint64_t key;
        int expected;
    };
    const Step before[] = {
        {"acquire of a texture made acquired", true, 0, 0},
        {"release with key 0", false, 0, 0},
        {"release of a free texture", false, 0, 0},
        {"acquire with a key it was not released with", true, 1, ETIMEDOUT},
        {"acquire with key 0", true, 0, 0},
        {"acquire again", true, 1, 0},
    };
    // Timeout 0 means no waiting: a key that does not match returns ETIMEDOUT at once.
    for (const Step& step : before) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.acquire ? gs_texture_acquire_sync(shared, step.key, 0) : gs_texture_release_sync(shared, step.key),
                  step.expected);
    }
    // OBS holds the mutex here after the last step of the table, so the copy is allowed.
    gs_copy_texture(shared, gs_texrender_get_texture(render));
    // Releasing with key 1 is what lets the encoder's AcquireSync(1, 100) succeed.
    EXPECT_EQ(gs_texture_release_sync(shared, 1), 0);
    // The last release used key 1, so key 0 cannot be taken until the encoder gives key 0 back.
    EXPECT_EQ(gs_texture_acquire_sync(shared, 0, 0), ETIMEDOUT);
    obs_leave_graphics();

    // Adapter index 0 is the only adapter SetUp made, the same one OBS draws on.
    auto encoder = make_device(0);
    EXPECT_EQ(encoder_reads(encoder, handle), quadrants());

    obs_enter_graphics();
    // The encoder released with key 0, so OBS's side takes the mutex again without waiting.
    EXPECT_EQ(gs_texture_acquire_sync(shared, 0, 0), 0);
    // A failing keyed mutex gives -1 on both calls.
    fail_device_call("IDXGIKeyedMutex::ReleaseSync", E_FAIL);
    EXPECT_EQ(gs_texture_release_sync(shared, 0), -1);
    // An injected failure applies to one call only; the repeated release goes through and frees
    // the mutex.
    EXPECT_EQ(gs_texture_release_sync(shared, 0), 0);
    fail_device_call("IDXGIKeyedMutex::AcquireSync", E_FAIL);
    // The mutex was just released, so without the injected failure this acquire with key 0 would
    // have succeeded.
    EXPECT_EQ(gs_texture_acquire_sync(shared, 0, 0), -1);
    // A texture that is not shared has no handle and no keyed mutex.
    gs_texture_t* plain = gs_texture_create(kTextureWidth, kTextureHeight, GS_BGRA, 1, nullptr, GS_RENDER_TARGET);
    EXPECT_EQ(gs_texture_get_shared_handle(plain), GS_INVALID_HANDLE);
    EXPECT_EQ(gs_texture_acquire_sync(plain, 0, 0), -1);
    EXPECT_EQ(gs_texture_release_sync(plain, 0), -1);
    gs_texture_destroy(plain);
    gs_texture_destroy(shared);
    gs_texture_destroy(picture);
    gs_texrender_destroy(render);
    obs_leave_graphics();
    // The shared memory went with OBS's texture, the encoder having let go of its own.
    Ref<ID3D11Texture2D> opened;
    // encoder_reads dropped its opened texture on return, so destroying OBS's texture leaves
    // nothing of the memory for the handle to name.
    EXPECT_EQ(encoder.device->OpenSharedResource(reinterpret_cast<HANDLE>(std::uintptr_t{handle}),
                                                 IID_PPV_ARGS(opened.out())),
              E_INVALIDARG);
}

TEST_F(ObsDirect3D11, WithoutTheReadBackTheSharedTextureKeepsWhatItHeld) {
    // With read-back off, the mutex protocol still works but the picture does not reach the shared
    // texture; the encoder then sees a zero-filled image of the same size.
    cp::set_obs_read_back(false);
    obs_enter_graphics();
    gs_texture_t* picture = nullptr;
    gs_texrender_t* render = draw_quadrants(picture);
    gs_texture_t* shared =
        gs_texture_create(kTextureWidth, kTextureHeight, GS_BGRA, 1, nullptr, GS_RENDER_TARGET | GS_SHARED_KM_TEX);
    ASSERT_NE(shared, nullptr);
    const uint32_t handle = gs_texture_get_shared_handle(shared);
    gs_copy_texture(shared, gs_texrender_get_texture(render));
    EXPECT_EQ(gs_texture_release_sync(shared, 1), 0);
    obs_leave_graphics();

    // The keys still pass; the picture does not.
    auto encoder = make_device(0);
    EXPECT_EQ(encoder_reads(encoder, handle), std::vector<std::uint8_t>(quadrants().size(), 0));

    obs_enter_graphics();
    gs_texture_destroy(shared);
    gs_texture_destroy(picture);
    gs_texrender_destroy(render);
    obs_leave_graphics();
}

TEST_F(ObsDirect3D11, SharedTexturesThatCannotBeMadeAreNotMade) {
    obs_enter_graphics();
    // CreateTexture2D failing makes gs_texture_create return null rather than a texture without
    // memory.
    fail_device_call("ID3D11Device::CreateTexture2D", E_OUTOFMEMORY);
    EXPECT_EQ(
        gs_texture_create(kTextureWidth, kTextureHeight, GS_BGRA, 1, nullptr, GS_RENDER_TARGET | GS_SHARED_KM_TEX),
        nullptr);
    // Without a handle libobs keeps the texture, as its renderer does.
    fail_device_call("IDXGIResource::GetSharedHandle", E_FAIL);
    gs_texture_t* no_handle =
        gs_texture_create(kTextureWidth, kTextureHeight, GS_BGRA, 1, nullptr, GS_RENDER_TARGET | GS_SHARED_KM_TEX);
    ASSERT_NE(no_handle, nullptr);
    EXPECT_EQ(gs_texture_get_shared_handle(no_handle), GS_INVALID_HANDLE);
    // The texture still has its keyed mutex, so acquiring with key 0, the key it starts held with,
    // succeeds although no handle was made.
    EXPECT_EQ(gs_texture_acquire_sync(no_handle, 0, 0), 0);
    gs_texture_destroy(no_handle);
    obs_leave_graphics();
}

TEST_F(ObsDirect3D11, TheSwitchTurnsToLibobsOwnRenderer) {
    cp::set_obs_direct3d11(false);
    obs_enter_graphics();
    EXPECT_EQ(gs_get_device_type(), GS_DEVICE_OPENGL);
    // The OpenGL device object is some other pointer, so code that casts it to a Direct3D 11
    // device would be wrong here.
    EXPECT_NE(gs_get_device_obj(), static_cast<void*>(cp::obs_d3d11_device()));
    gs_texture_t* texture =
        gs_texture_create(kTextureWidth, kTextureHeight, GS_BGRA, 1, nullptr, GS_RENDER_TARGET | GS_SHARED_KM_TEX);
    ASSERT_NE(texture, nullptr);
    // On OpenGL the shared flag is accepted, but the texture gets neither a handle nor a keyed
    // mutex, so acquire answers -1.
    EXPECT_EQ(gs_texture_get_shared_handle(texture), GS_INVALID_HANDLE);
    EXPECT_EQ(gs_texture_acquire_sync(texture, 0, 0), -1);
    gs_texture_destroy(texture);
    cp::set_obs_direct3d11(true);
    // The switch takes effect at once, even within a single graphics section.
    EXPECT_EQ(gs_get_device_type(), GS_DEVICE_DIRECT3D_11);
    obs_leave_graphics();
}

TEST_F(ObsDirect3D11, AMachineWithoutAnAdapterDrawsWithLibobsOwnRenderer) {
    // With no adapters there is no Direct3D 11 device to draw with, so libobs falls back to OpenGL
    // and the platform layer exposes a null device.
    cp::set_adapters({});
    obs_enter_graphics();
    EXPECT_EQ(gs_get_device_type(), GS_DEVICE_OPENGL);
    obs_leave_graphics();
    EXPECT_EQ(cp::obs_d3d11_device(), nullptr);
}

using ObsDirect3D11DeathTest = ObsDirect3D11;

TEST_F(ObsDirect3D11DeathTest, DrawingIntoASharedTextureOtherSideHoldsStopsTheProcess) {
    // The threadsafe style runs the death statement in a freshly started copy of the test binary,
    // so the graphics threads already running in this process do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            obs_enter_graphics();
            gs_texture_t* picture = nullptr;
            gs_texrender_t* render = draw_quadrants(picture);
            gs_texture_t* shared =
                gs_texture_create(kTextureWidth, kTextureHeight, GS_BGRA, 1, nullptr, GS_RENDER_TARGET | GS_SHARED_KM_TEX);
            (void)gs_texture_release_sync(shared, 1);
            gs_copy_texture(shared, gs_texrender_get_texture(render));
        },
        "keyed mutex OBS's side does not hold");
}

}  // namespace
