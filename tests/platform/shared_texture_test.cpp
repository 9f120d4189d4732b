// Shared keyed-mutex textures of the simulated device: the mutex's keys and
// time-outs, one picture seen from two devices, the rules a driver keeps, and
// reference counts and multithread protection under several threads.

#include <d3d10.h>
#include <d3d11_4.h>

#include <corvantine_platform/video_device.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "shared_texture_support.h"
#include "support/platform_calls.h"

namespace cp = corvantine_platform;
using corvantine::test::fail_device_call;
using shared_texture_test::bgra;
using shared_texture_test::DeviceAndContext;
using shared_texture_test::make_device;
using shared_texture_test::read_pixels;
using shared_texture_test::Ref;
using shared_texture_test::write_pixels;

namespace {

// Two distinct identifiers; the second's high part is non-zero so that TheDeviceNamesItsAdapter
// checks both halves.
constexpr LUID kFirst = {0x10, 0};
constexpr LUID kSecond = {0x20, 1};

class SharedTexture : public ::testing::Test {
protected:
    // make_device(0) lands on "First" and make_device(1) on "Second", in the order given here.
    void SetUp() override { cp::set_adapters({cp::hevc_adapter(L"First", kFirst), cp::hevc_adapter(L"Second", kSecond)}); }
    // Runs after the test body's locals are gone, so every Ref a test made must have released its
    // object by then or the count stays above zero.
    ~SharedTexture() override { EXPECT_EQ(cp::live_objects(), 0); }

    // A shared keyed-mutex texture on `on`, with its handle and its mutex.
    void make_shared(DeviceAndContext& on, Ref<ID3D11Texture2D>& texture, HANDLE& handle,
                     Ref<IDXGIKeyedMutex>& mutex) {
        // An 8 × 4 BGRA default-usage texture with a keyed mutex; pattern() fills exactly 8 × 4 ×
        // 4 = 128 bytes of it.
        const D3D11_TEXTURE2D_DESC desc = bgra(8, 4, D3D11_USAGE_DEFAULT, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
        ASSERT_EQ(on.device->CreateTexture2D(&desc, nullptr, texture.out()), S_OK);
        Ref<IDXGIResource> resource;
        ASSERT_EQ(texture->QueryInterface(IID_PPV_ARGS(resource.out())), S_OK);
        // The handle is only valid while a texture of this memory lives;
        // WhatCanAndCannotBeOpenedOrShared shows it stops opening after both references go.
        ASSERT_EQ(resource->GetSharedHandle(&handle), S_OK);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(texture->QueryInterface(IID_PPV_ARGS(mutex.out())), S_OK);
    }
    // The texture a handle names, opened on `on`, with its own mutex.
    void open_shared(DeviceAndContext& on, HANDLE handle, Ref<ID3D11Texture2D>& texture, Ref<IDXGIKeyedMutex>& mutex) {
        ASSERT_EQ(on.device->OpenSharedResource(handle, IID_PPV_ARGS(texture.out())), S_OK);
        ASSERT_EQ(texture->QueryInterface(IID_PPV_ARGS(mutex.out())), S_OK);
    }
    // A shared texture made on one device and opened on a second of the same adapter.
    struct SharedPair {
        // Both devices sit on adapter 0, because memory of one adapter cannot be opened on
        // another.
        DeviceAndContext a = make_device(0);
        DeviceAndContext b = make_device(0);
        // Members are destroyed in reverse order, so the mutexes and textures are released before
        // the devices they belong to.
        Ref<ID3D11Texture2D> texture;
        HANDLE handle = nullptr;
        Ref<IDXGIKeyedMutex> mine;
        Ref<ID3D11Texture2D> opened;
        Ref<IDXGIKeyedMutex> theirs;
    };
    void share(SharedPair& pair) {
        ASSERT_NO_FATAL_FAILURE(make_shared(pair.a, pair.texture, pair.handle, pair.mine));
        ASSERT_NO_FATAL_FAILURE(open_shared(pair.b, pair.handle, pair.opened, pair.theirs));
    }
};

std::vector<std::uint8_t> pattern(std::uint8_t seed) {
    std::vector<std::uint8_t> pixels(8 * 4 * 4);
    // Each byte is seed + 7i, truncated to 8 bits; for seed 3 the bytes run 3, 10, 17, …, so
    // different seeds give different pictures.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(seed + i * 7);
    return pixels;
}

TEST_F(SharedTexture, KeyedMutexKeysAndTimeOuts) {
    SharedPair pair;
    ASSERT_NO_FATAL_FAILURE(share(pair));
    auto& [a, b, texture, handle, mine, opened, theirs] = pair;

    // Each step: who calls, what, and the answer. A new texture is free with key 0.
    struct Step {
        const char* what;
        IDXGIKeyedMutex* by;
        bool acquire;
        UINT64 key;
        HRESULT expected;
    };
    // The mutex starts free and expects key 0; each successful release sets the key the next
    // acquire must use, and the holder may not acquire again.
    const Step steps[] = {
        {"release of a mutex not held", mine.p, false, 0, DXGI_ERROR_INVALID_CALL},
        {"acquire with a key it was not released with", mine.p, true, 1, static_cast<HRESULT>(WAIT_TIMEOUT)},
        {"acquire with key 0 at the start", mine.p, true, 0, S_OK},
        {"acquire again by its holder", mine.p, true, 0, DXGI_ERROR_INVALID_CALL},
        {"acquire by the other device while held", theirs.p, true, 0, static_cast<HRESULT>(WAIT_TIMEOUT)},
        {"release by the other device, which does not hold it", theirs.p, false, 1, DXGI_ERROR_INVALID_CALL},
        {"release with key 1", mine.p, false, 1, S_OK},
        {"acquire with the old key 0", mine.p, true, 0, static_cast<HRESULT>(WAIT_TIMEOUT)},
        {"acquire with key 1 by the other device", theirs.p, true, 1, S_OK},
        {"release with key 0 by the other device", theirs.p, false, 0, S_OK},
        {"acquire with key 0 again", mine.p, true, 0, S_OK},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Timeout 0 makes a blocked acquire return WAIT_TIMEOUT at once instead of waiting.
        const HRESULT hr = step.acquire ? step.by->AcquireSync(step.key, 0) : step.by->ReleaseSync(step.key);
        EXPECT_EQ(hr, step.expected);
    }
}

TEST_F(SharedTexture, AcquireWaitsForTheReleaseWithItsKey) {
    SharedPair pair;
    ASSERT_NO_FATAL_FAILURE(share(pair));
    auto& [a, b, texture, handle, mine, opened, theirs] = pair;
    ASSERT_EQ(mine->AcquireSync(0, 0), S_OK);
    std::atomic<HRESULT> waited{E_FAIL};
    // The waiter blocks with no timeout until a release with key 1; if that release comes before
    // the thread starts, the acquire still succeeds because key 1 is then current.
    std::thread waiter([&] { waited = theirs->AcquireSync(1, INFINITE); });
    ASSERT_EQ(mine->ReleaseSync(1), S_OK);
    waiter.join();
    EXPECT_EQ(waited.load(), S_OK);
    // Ending with a release on key 0 leaves the mutex free when the pair is destroyed.
    EXPECT_EQ(theirs->ReleaseSync(0), S_OK);
}

TEST_F(SharedTexture, TwoDevicesSeeOnePicture) {
    SharedPair pair;
    ASSERT_NO_FATAL_FAILURE(share(pair));
    auto& [a, b, texture, handle, mine, opened, theirs] = pair;

    D3D11_TEXTURE2D_DESC desc;
    opened->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 8u);
    EXPECT_EQ(desc.Height, 4u);
    // The opened texture reports the maker's size and keyed-mutex flag.
    EXPECT_EQ(desc.MiscFlags, static_cast<UINT>(D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX));
    Ref<ID3D11Device> owner;
    opened->GetDevice(owner.out());
    // GetDevice names the device that opened the texture, not the one that made it.
    EXPECT_EQ(owner.p, b.device.p);

    ASSERT_EQ(mine->AcquireSync(0, 0), S_OK);
    write_pixels(a, texture.p, pattern(3));
    ASSERT_EQ(mine->ReleaseSync(1), S_OK);
    // Key 1 is the key the first device just released with, so the second device takes it without
    // waiting.
    ASSERT_EQ(theirs->AcquireSync(1, 0), S_OK);
    EXPECT_EQ(read_pixels(b, opened.p), pattern(3));
    // And back: what the second device writes, the first sees.
    write_pixels(b, opened.p, pattern(40));
    // Releasing with key 0 lets the first device take the mutex back.
    ASSERT_EQ(theirs->ReleaseSync(0), S_OK);
    ASSERT_EQ(mine->AcquireSync(0, 0), S_OK);
    EXPECT_EQ(read_pixels(a, texture.p), pattern(40));
    ASSERT_EQ(mine->ReleaseSync(0), S_OK);
}

TEST_F(SharedTexture, WhatCanAndCannotBeOpenedOrShared) {
    auto a = make_device(0);
    auto other_adapter = make_device(1);
    Ref<ID3D11Texture2D> texture;
    HANDLE handle = nullptr;
    Ref<IDXGIKeyedMutex> mine;
    make_shared(a, texture, handle, mine);
    Ref<ID3D11Texture2D> opened;
    // Memory of one adapter cannot be opened on another.
    EXPECT_EQ(other_adapter.device->OpenSharedResource(handle, IID_PPV_ARGS(opened.out())), E_INVALIDARG);
    EXPECT_EQ(opened.p, nullptr);
    // A handle that names no shared memory is rejected in the same way.
    EXPECT_EQ(a.device->OpenSharedResource(reinterpret_cast<HANDLE>(std::uintptr_t{0x1234}), IID_PPV_ARGS(opened.out())),
              E_INVALIDARG);

    // A texture that is not shared has neither a handle nor a keyed mutex.
    const D3D11_TEXTURE2D_DESC plain_desc = bgra(8, 4, D3D11_USAGE_DEFAULT);
    Ref<ID3D11Texture2D> plain;
    ASSERT_EQ(a.device->CreateTexture2D(&plain_desc, nullptr, plain.out()), S_OK);
    Ref<IDXGIResource> resource;
    ASSERT_EQ(plain->QueryInterface(IID_PPV_ARGS(resource.out())), S_OK);
    HANDLE none = nullptr;
    EXPECT_EQ(resource->GetSharedHandle(&none), E_INVALIDARG);
    Ref<IDXGIKeyedMutex> no_mutex;
    EXPECT_EQ(plain->QueryInterface(IID_PPV_ARGS(no_mutex.out())), E_NOINTERFACE);
    // Staging memory is never shared, and sharing is one way or the other.
    const D3D11_TEXTURE2D_DESC staging = bgra(8, 4, D3D11_USAGE_STAGING, D3D11_RESOURCE_MISC_SHARED);
    // Both descriptions are rejected before any texture is made, so a null out pointer is allowed.
    EXPECT_EQ(a.device->CreateTexture2D(&staging, nullptr, nullptr), E_INVALIDARG);
    const D3D11_TEXTURE2D_DESC both = bgra(8, 4, D3D11_USAGE_DEFAULT,
                                           D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
    EXPECT_EQ(a.device->CreateTexture2D(&both, nullptr, nullptr), E_INVALIDARG);

    // The handle names the memory only while a texture of it lives.
    texture.reset();
    // The mutex was obtained from the texture and holds its own reference, so both must be
    // released before the memory goes away.
    mine.reset();
    EXPECT_EQ(a.device->OpenSharedResource(handle, IID_PPV_ARGS(opened.out())), E_INVALIDARG);
}

TEST_F(SharedTexture, InjectedFailuresReachTheMutexAndTheHandle) {
    auto a = make_device(0);
    Ref<ID3D11Texture2D> texture;
    HANDLE handle = nullptr;
    Ref<IDXGIKeyedMutex> mine;
    make_shared(a, texture, handle, mine);
    fail_device_call("IDXGIKeyedMutex::AcquireSync", E_FAIL);
    // Each injected failure applies to one call only; the repeat succeeds with the mutex state
    // unchanged.
    EXPECT_EQ(mine->AcquireSync(0, 0), E_FAIL);
    EXPECT_EQ(mine->AcquireSync(0, 0), S_OK);
    fail_device_call("IDXGIKeyedMutex::ReleaseSync", E_FAIL);
    // The acquire just above succeeded, so this release would normally pass.
    EXPECT_EQ(mine->ReleaseSync(1), E_FAIL);
    EXPECT_EQ(mine->ReleaseSync(1), S_OK);
    fail_device_call("IDXGIResource::GetSharedHandle", E_OUTOFMEMORY);
    Ref<IDXGIResource> resource;
    ASSERT_EQ(texture->QueryInterface(IID_PPV_ARGS(resource.out())), S_OK);
    HANDLE again = nullptr;
    EXPECT_EQ(resource->GetSharedHandle(&again), E_OUTOFMEMORY);
}

TEST_F(SharedTexture, TheDeviceNamesItsAdapter) {
    auto b = make_device(1);
    Ref<IDXGIDevice> dxgi;
    ASSERT_EQ(b.device->QueryInterface(IID_PPV_ARGS(dxgi.out())), S_OK);
    Ref<IDXGIAdapter> adapter;
    ASSERT_EQ(dxgi->GetAdapter(adapter.out()), S_OK);
    DXGI_ADAPTER_DESC desc{};
    ASSERT_EQ(adapter->GetDesc(&desc), S_OK);
    EXPECT_EQ(desc.AdapterLuid.LowPart, kSecond.LowPart);
    EXPECT_EQ(desc.AdapterLuid.HighPart, kSecond.HighPart);
    // The description is the name given in SetUp.
    EXPECT_EQ(std::wstring(desc.Description), L"Second");
}

using SharedTextureDeathTest = SharedTexture;

TEST_F(SharedTextureDeathTest, CopiesWithoutTheMutexStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto a = make_device(0);
            Ref<ID3D11Texture2D> texture;
            HANDLE handle = nullptr;
            Ref<IDXGIKeyedMutex> mine;
            make_shared(a, texture, handle, mine);
            (void)read_pixels(a, texture.p);
        },
        "keyed-mutex texture whose mutex this device does not hold");
}

TEST_F(SharedTextureDeathTest, AnUnprotectedDeviceStaysOnItsThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto a = make_device(0);
            const D3D11_TEXTURE2D_DESC desc = bgra(8, 4, D3D11_USAGE_DEFAULT);
            std::thread other([&] {
                Ref<ID3D11Texture2D> texture;
                (void)a.device->CreateTexture2D(&desc, nullptr, texture.out());
            });
            other.join();
        },
        "thread other than the one that created the device");
}

// Run under ThreadSanitizer too: OBS's and the encoder's threads share devices.
TEST_F(SharedTexture, ThreadsShareProtectedDevicesAndTheirTextures) {
    SharedPair pair;
    ASSERT_NO_FATAL_FAILURE(share(pair));
    auto& [a, b, texture, handle, mine, opened, theirs] = pair;
    for (ID3D11Device* device : {a.device.p, b.device.p}) {
        Ref<ID3D11Multithread> multithread;
        ASSERT_EQ(device->QueryInterface(IID_PPV_ARGS(multithread.out())), S_OK);
        // The call returns the previous setting, so FALSE shows devices start unprotected.
        EXPECT_EQ(multithread->SetMultithreadProtected(TRUE), FALSE);
        EXPECT_EQ(multithread->GetMultithreadProtected(), TRUE);
    }
    // ID3D10Multithread is the same interface.
    Ref<ID3D10Multithread> ten;
    ASSERT_EQ(a.device->QueryInterface(IID_PPV_ARGS(ten.out())), S_OK);
    // Every Enter needs its own Leave, even on the thread that already holds the lock.
    ten->Enter();
    ten->Enter();  // nests on one thread
    ten->Leave();
    ten->Leave();

    // Two threads hand pictures to each other through the keyed mutex, each on
    // its own device's context, while others take and drop references.
    constexpr int kRounds = 200;
    std::atomic<int> mismatches{0};
    // A failing ASSERT inside a thread only returns from that lambda, and the test then reports
    // the failure.
    std::thread drawer([&] {
        // Drawer and reader alternate strictly: the drawer can take key 0 only after the reader
        // releases it, and the reader can take key 1 only after the drawer's release, so in round
        // i the reader sees pattern(i).
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(mine->AcquireSync(0, INFINITE), S_OK);
            write_pixels(a, texture.p, pattern(static_cast<std::uint8_t>(i)));
            ASSERT_EQ(mine->ReleaseSync(1), S_OK);
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(theirs->AcquireSync(1, INFINITE), S_OK);
            // For round 2 the expected bytes are 2, 9, 16, …; any other picture counts as a
            // mismatch.
            if (read_pixels(b, opened.p) != pattern(static_cast<std::uint8_t>(i))) ++mismatches;
            ASSERT_EQ(theirs->ReleaseSync(0), S_OK);
        }
    });
    std::vector<std::thread> holders;
    for (int t = 0; t < 4; ++t) {
        holders.emplace_back([&] {
            // Each iteration's QueryInterface, AddRef and GetDevice are balanced by a release, so
            // the live-object count in the destructor is unchanged.
            for (int i = 0; i < 2000; ++i) {
                Ref<IDXGIResource> resource;
                ASSERT_EQ(opened->QueryInterface(IID_PPV_ARGS(resource.out())), S_OK);
                texture->AddRef();
                texture->Release();
                Ref<ID3D11Device> device;
                opened->GetDevice(device.out());
            }
        });
    }
    drawer.join();
    reader.join();
    for (auto& t : holders) t.join();
    // Any round in which the reader saw another round's picture is counted here.
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
