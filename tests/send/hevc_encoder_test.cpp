// The hardware HEVC encoder on the simulated adapter and its asynchronous
// encoder transform: OBS's side is played by a device of its own that fills
// the shared keyed-mutex textures; what the encoder hands on reaches the
// Tessary stand-in through a real camera sender, and ffmpeg decodes it.

#include <gtest/gtest.h>

#include <codecapi.h>
#include <d3d11.h>
#include <mftransform.h>

#include <corvantine_platform/calls.h>
#include <corvantine_platform/libraries.h>
#include <corvantine_platform/threads.h>
#include <corvantine_platform/video_device.h>
#include <corvantine_platform/video_encoder.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/windows_error.h"
#include "platform/shared_texture_support.h"
#include "plugin/send/encode/encoder_parts.h"
#include "plugin/send/encode/hevc_encoder.h"
#include "send/hevc_tools.h"
#include "send/link_to_standin.h"
#include "support/plane_psnr.h"
#include "support/platform_calls.h"
#include "support/eventually.h"
#include "support/run_process.h"

namespace corvantine::test {
namespace {

namespace cp = corvantine_platform;
using json = nlohmann::json;
using shared_texture_test::bgra;
using shared_texture_test::DeviceAndContext;
using shared_texture_test::make_device;
using shared_texture_test::Ref;
using shared_texture_test::write_pixels;
using namespace std::chrono_literals;
using send::SharedTextures;
using send::TextureExchange;

constexpr UINT kW = 1920;
constexpr UINT kH = 1080;
constexpr LUID kOtherLuid = {0x31, 0};
constexpr LUID kObsLuid = {0x5a5a, 2};

std::uint64_t packed(LUID luid) {
    return (std::uint64_t{static_cast<std::uint32_t>(luid.HighPart)} << 32) | luid.LowPart;
}

// Saturated bars and gradients that move from picture to picture, so that a
// wrong matrix, range or plane shows.
Bytes picture_pixels(int index) {
    Bytes pixels(std::size_t{kW} * kH * 4);
    for (UINT y = 0; y < kH; ++y) {
        for (UINT x = 0; x < kW; ++x) {
            std::uint8_t* px = &pixels[(std::size_t{y} * kW + x) * 4];
            const UINT bar = ((x + 24 * index) / 240) % 8;
            const bool top = y < kH / 2;
            const std::uint8_t r = top ? (bar & 1 ? 235 : 20) : static_cast<std::uint8_t>((x / 8 + index * 9) % 256);
            const std::uint8_t g = top ? (bar & 2 ? 235 : 20) : static_cast<std::uint8_t>(y * 255 / kH);
            const std::uint8_t b = top ? (bar & 4 ? 235 : 20) : static_cast<std::uint8_t>(255 - (x / 8) % 256);
            px[0] = b;
            px[1] = g;
            px[2] = r;
            px[3] = 255;
        }
    }
    return pixels;
}

// swscale's 4:2:0 conversion of the BGRA pictures with the colour matrix, limited range.
Bytes swscale_yuv420(const std::vector<Bytes>& pictures, const std::string& matrix) {
    const auto dir = send_scratch_dir();
    Bytes all;
    for (const Bytes& p : pictures) all.insert(all.end(), p.begin(), p.end());
    write_bytes(dir / "in.bgra", all);
    const auto run = run_process({"/usr/bin/ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                                  "1920x1080", "-i", (dir / "in.bgra").string(), "-vf",
                                  "scale=out_color_matrix=" + matrix + ":out_range=tv:flags=accurate_rnd+full_chroma_int",
                                  "-pix_fmt", "yuv420p", "-f", "rawvideo", "pipe:1"});
    EXPECT_EQ(run.exit_code, 0);
    return Bytes(run.output.begin(), run.output.end());
}

Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The NAL unit types of a length-prefixed picture.
std::vector<int> unit_types(const Bytes& payload) {
    std::vector<int> types;
    for (std::size_t at = 0; at + 5 <= payload.size();) {
        const std::size_t length = (std::size_t{payload[at]} << 24) | (payload[at + 1] << 16) | (payload[at + 2] << 8) | payload[at + 3];
        types.push_back((payload[at + 4] >> 1) & 0x3F);
        at += 4 + length;
    }
    return types;
}

// OBS's side: its own device on its adapter and the three shared textures.
struct ObsSide {
    DeviceAndContext on;
    std::array<Ref<ID3D11Texture2D>, 3> textures;
    std::array<Ref<IDXGIKeyedMutex>, 3> mutexes;
    SharedTextures shared;

    explicit ObsSide(UINT adapter_index) : on(make_device(adapter_index)) {
        const D3D11_TEXTURE2D_DESC desc = bgra(kW, kH, D3D11_USAGE_DEFAULT, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
        Ref<IDXGIDevice> dxgi;
        EXPECT_EQ(on.device->QueryInterface(IID_PPV_ARGS(dxgi.out())), S_OK);
        Ref<IDXGIAdapter> adapter;
        EXPECT_EQ(dxgi->GetAdapter(adapter.out()), S_OK);
        DXGI_ADAPTER_DESC adapter_desc{};
        adapter->GetDesc(&adapter_desc);
        shared.adapter_luid = packed(adapter_desc.AdapterLuid);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(on.device->CreateTexture2D(&desc, nullptr, textures[i].out()), S_OK);
            Ref<IDXGIResource> resource;
            EXPECT_EQ(textures[i]->QueryInterface(IID_PPV_ARGS(resource.out())), S_OK);
            HANDLE handle = nullptr;
            EXPECT_EQ(resource->GetSharedHandle(&handle), S_OK);
            shared.handles[i] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
            EXPECT_EQ(textures[i]->QueryInterface(IID_PPV_ARGS(mutexes[i].out())), S_OK);
        }
    }

    // Draws a picture into texture i as the graphics thread does: key 0 in (or
    // key 1, taking back a picture never consumed), key 1 out.
    void draw(TextureExchange& exchange, std::size_t i, const Bytes& pixels) {
        HRESULT taken = mutexes[i]->AcquireSync(0, 0);
        if (taken == static_cast<HRESULT>(WAIT_TIMEOUT)) taken = mutexes[i]->AcquireSync(1, 0);
        ASSERT_EQ(taken, S_OK);
        write_pixels(on, textures[i].p, pixels);
        ASSERT_EQ(mutexes[i]->ReleaseSync(1), S_OK);
        exchange.busy[i] = true;
    }
};

class HardwareHevcEncoder : public ::testing::Test {
protected:
    void SetUp() override {
        cp::set_adapters({cp::hevc_adapter(L"Other", kOtherLuid), cp::hevc_adapter(L"OBS's", kObsLuid, 0x8086)});
        cp::set_hardware_encoders({{kOtherLuid, L"VEN_1002", L"Other encoder"}, {kObsLuid, L"VEN_8086", L"OBS's encoder"}});
        cp::set_encoder_faults({});
        obs = std::make_unique<ObsSide>(1);
        exchange = std::make_shared<TextureExchange>();
        ASSERT_TRUE(exchange->set_textures(obs->shared));
    }
    void TearDown() override {
        cp::set_encoder_faults({});
        cp::clear_call_failures();
        cp::clear_failures();
        cp::restore_libraries();
    }

    // A link whose sender goes nowhere, for tests that do not look at the stream.
    std::shared_ptr<send::SenderLink> lone_link(std::uint16_t fps = 30) {
        auto link = std::make_shared<send::SenderLink>(spawn_sender());
        link->exchange = exchange;
        link->fps = fps;
        return link;
    }

    // Draws picture `index` into texture index % 3 and encodes it at `time_us`.
    // With `last_output_ago`, the encoder's last output is put that far in the
    // past once the picture is drawn, so the time a loaded machine takes to draw
    // it does not count against the stall rule.
    Result<bool, std::string> encode(send::HevcEncoder& encoder, int index, std::uint64_t time_us, bool key = false,
                                     std::optional<std::chrono::milliseconds> last_output_ago = std::nullopt) {
        const std::size_t slot = static_cast<std::size_t>(index) % 3;
        obs->draw(*exchange, slot, picture_pixels(index));
        if (last_output_ago) set_last_output(encoder, *last_output_ago);
        auto result = send::encode_picture(encoder, slot, time_us, key);
        EXPECT_FALSE(exchange->busy[slot].load()) << "OBS's texture is still busy after picture " << index;
        return result;
    }

    static std::uint64_t pending(send::HevcEncoder& encoder) {
        std::lock_guard<std::mutex> hold(encoder.parts().feed->lock);
        return encoder.parts().feed->pending;
    }

    // Puts the last output `ago` in the past, as if that long had gone by without one.
    static void set_last_output(send::HevcEncoder& encoder, std::chrono::milliseconds ago) {
        std::lock_guard<std::mutex> hold(encoder.parts().feed->lock);
        encoder.parts().feed->last_output = send::FeedState::Clock::now() - ago;
    }

    std::unique_ptr<ObsSide> obs;
    std::shared_ptr<TextureExchange> exchange;
};

// Pictures through the encoder and a camera sender decode to the input within
// the codec's error, at the input's times; a key request gives an IDR picture.
// With the parameter sets only in the output type, the record is built from there.
TEST_F(HardwareHevcEncoder, PicturesDecodeToTheInputAtTheirTimes) {
    struct Case {
        const char* label;
        bool headers_in_band;
    };
    const Case cases[] = {{"parameter sets in the stream", true}, {"parameter sets in the output type", false}};
    constexpr int kPictures = 3;
    const std::vector<bool> keys = {true, false, true};
    std::vector<Bytes> inputs;
    for (int i = 0; i < kPictures; ++i) inputs.push_back(picture_pixels(i));
    const Bytes bt709 = swscale_yuv420(inputs, "bt709");
    const Bytes bt601 = swscale_yuv420(inputs, "bt601");
    const std::size_t luma = std::size_t{kW} * kH;
    const std::size_t frame = luma * 3 / 2;
    ASSERT_EQ(bt709.size(), frame * kPictures);
    // The codec's error leaves these pictures above 50 dB; BT.601 in place of
    // BT.709 gives about 34 dB of chroma, a wrong plane far less.
    constexpr double kLumaThreshold = 42.0;
    constexpr double kChromaThreshold = 42.0;
    for (int i = 0; i < kPictures; ++i) {
        ASSERT_LT(psnr(bt709, bt601, i * frame + luma, frame - luma), kChromaThreshold) << "the test cannot tell BT.601";
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cp::EncoderFaults faults;
        faults.headers_in_band = c.headers_in_band;
        cp::set_encoder_faults(faults);
        StandinProcess standin(json{{"ingest", {{{"hub_name", "Main Hall"}, {"keep_payloads", true}}}}});
        IngestLog log;
        auto link = link_to_standin(standin, log);
        ASSERT_FALSE(HasFailure());
        link->exchange = exchange;
        link->fps = 30;
        auto encoder = send::open_hevc_encoder(link, 30, 3'000'000);
        ASSERT_TRUE(encoder) << encoder.error();
        // The first key picture publishes the configuration; the sender's
        // stream starts with it, and the pictures measured follow.
        auto first = encode(*encoder, 7, protocol::now_us(), true);
        ASSERT_TRUE(first && *first);
        ASSERT_TRUE(await_status(link->sender, [](const protocol::SenderStatus& s) { return s.streaming; }));
        const std::uint64_t t0 = protocol::now_us();
        std::vector<std::uint64_t> times;
        for (int i = 0; i < kPictures; ++i) {
            times.push_back(t0 + static_cast<std::uint64_t>(i) * 33'333);
            auto sent = encode(*encoder, i, times.back(), keys[i]);
            ASSERT_TRUE(sent) << sent.error();
            EXPECT_TRUE(*sent);
            // OBS draws the next picture only once the encoder took the last.
            ASSERT_TRUE(eventually([&] { return pending(*encoder) == 0; }, 60s)) << "picture " << i << " did not come out";
        }
        EXPECT_TRUE(send::wait_encoder_idle(*encoder));
        EXPECT_TRUE(link->encoder_delivered.load());
        EXPECT_FALSE(link->encoder_failed.load());

        std::vector<json> configs, frames;
        ASSERT_TRUE(read_until(standin, log, [&](const json& r) {
            if (message_type(r) == "stream_config") configs.push_back(r["message"]);
            if (message_type(r) == "frame" && r["message"]["track"] == 0 && r["message"]["capture_us"] >= t0) {
                frames.push_back(r["message"]);
            }
            return frames.size() == kPictures;
        })) << frames.size() << " pictures arrived";
        EXPECT_TRUE(log.faults.empty()) << log.faults.front();
        ASSERT_FALSE(configs.empty());
        EXPECT_EQ(configs.front()["fps"], 30);
        std::vector<MatroskaSample> samples;
        for (int i = 0; i < kPictures; ++i) {
            const json& f = frames[i];
            EXPECT_EQ(f["capture_us"].get<std::uint64_t>(), times[i]) << "picture " << i;
            EXPECT_EQ(f["key_frame"].get<bool>(), keys[i]) << "picture " << i;
            const Bytes payload = from_hex(f["payload_hex"]);
            const auto types = unit_types(payload);
            const bool idr = std::any_of(types.begin(), types.end(), [](int t) { return t == 19 || t == 20; });
            EXPECT_EQ(idr, keys[i]) << "picture " << i << " as an IDR picture";
            for (int t : types) EXPECT_LT(t, 32) << "parameter sets travel in the record only";
            samples.push_back({payload, keys[i]});
        }
        const auto dir = send_scratch_dir();
        write_bytes(dir / "sent.mkv", matroska_file(from_hex(configs.back()["record"]), kW, kH, samples));
        const std::string decoded_text = ffmpeg_pictures(dir / "sent.mkv");
        const Bytes decoded(decoded_text.begin(), decoded_text.end());
        ASSERT_EQ(decoded.size(), frame * kPictures);
        for (int i = 0; i < kPictures; ++i) {
            const double y = psnr(bt709, decoded, i * frame, luma);
            const double uv = psnr(bt709, decoded, i * frame + luma, frame - luma);
            EXPECT_GT(y, kLumaThreshold) << "luma of picture " << i;
            EXPECT_GT(uv, kChromaThreshold) << "chroma of picture " << i;
        }
    }
}

// Rate control by vendor, the GOP as twice the frame rate, set before and
// again after the types; a new bitrate is given once.
TEST_F(HardwareHevcEncoder, SettingsByVendorAndFrameRate) {
    struct Case {
        const char* label;
        std::optional<std::wstring> vendor;
        std::uint16_t fps;
        std::uint64_t rate_control;
        std::uint64_t gop;
    };
    const Case cases[] = {
        {"Intel at 30", L"VEN_8086", 30, 1, 60},
        {"Intel at 60", L"VEN_8086", 60, 1, 120},
        {"NVIDIA at 60", L"VEN_10DE", 60, 0, 120},
        {"a longer vendor text", L"VEN_8086&DEV_1234", 30, 0, 60},
        {"no vendor", std::nullopt, 30, 0, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cp::set_hardware_encoders({{kObsLuid, c.vendor, L"OBS's encoder"}});
        {
            auto encoder = send::open_hevc_encoder(lone_link(c.fps), c.fps, 6'000'000);
            ASSERT_TRUE(encoder) << encoder.error();
            EXPECT_EQ(encoder->fps(), c.fps);
            send::set_encoder_bitrate(*encoder, 6'000'000);
            send::set_encoder_bitrate(*encoder, 4'500'000);
        }
        const cp::EncoderRecord record = cp::last_encoder_record();
        std::vector<std::pair<GUID, std::uint64_t>> once = {{CODECAPI_AVLowLatencyMode, 1},
                                                           {CODECAPI_AVEncCommonRateControlMode, c.rate_control},
                                                           {CODECAPI_AVEncCommonMeanBitRate, 6'000'000},
                                                           {CODECAPI_AVEncMPVGOPSize, c.gop},
                                                           {CODECAPI_AVEncMPVDefaultBPictureCount, 0}};
        auto expected = once;
        expected.insert(expected.end(), once.begin(), once.end());
        expected.push_back({CODECAPI_AVEncCommonMeanBitRate, 4'500'000});
        EXPECT_TRUE(record.codec_values == expected) << record.codec_values.size() << " values";
        const std::vector<unsigned> messages = {MFT_MESSAGE_SET_D3D_MANAGER, MFT_MESSAGE_COMMAND_FLUSH,
                                                MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, MFT_MESSAGE_NOTIFY_START_OF_STREAM,
                                                MFT_MESSAGE_NOTIFY_END_OF_STREAM};
        EXPECT_EQ(record.messages, messages);
    }
}

// With four converted pictures inside a stopped encoder, the fifth is dropped
// and OBS's texture freed; after the close every NV12 texture is given back.
TEST_F(HardwareHevcEncoder, FifthPictureDroppedAndEveryTextureBackAfterClose) {
    cp::EncoderFaults faults;
    faults.stall_after_outputs = 0;
    cp::set_encoder_faults(faults);
    auto link = lone_link();
    std::shared_ptr<send::Nv12Slots> slots;
    {
        auto encoder = send::open_hevc_encoder(link, 30, 4'000'000);
        ASSERT_TRUE(encoder) << encoder.error();
        slots = encoder->parts().slot_flags;
        for (int i = 0; i < 4; ++i) {
            auto sent = encode(*encoder, i, 1'000 + i * 33'333ULL, false, 0ms);
            ASSERT_TRUE(sent) << sent.error();
            EXPECT_TRUE(*sent) << "picture " << i;
        }
        for (const auto& busy : slots->busy) EXPECT_TRUE(busy.load());
        auto fifth = encode(*encoder, 4, 1'000 + 4 * 33'333ULL, false, 0ms);
        ASSERT_TRUE(fifth) << fifth.error();
        EXPECT_FALSE(*fifth);
        EXPECT_EQ(pending(*encoder), 4u) << "a dropped picture is not pending";
        // The dropped picture stays in its texture with key 1, for OBS to take back.
        EXPECT_EQ(obs->mutexes[4 % 3]->AcquireSync(1, 0), S_OK);
        EXPECT_EQ(obs->mutexes[4 % 3]->ReleaseSync(0), S_OK);
        EXPECT_FALSE(send::wait_encoder_idle(*encoder));
    }
    EXPECT_TRUE(eventually([&] {
        return std::none_of(slots->busy.begin(), slots->busy.end(), [](const auto& b) { return b.load(); });
    }, 60s)) << "an NV12 texture is still busy after the close";
    EXPECT_FALSE(link->encoder_failed.load());
}

// Pending pictures with nothing out for more than three seconds fail the next
// picture; an idle spell of the same length does not. The spells are made by
// moving the encoder's last output into the past, so no machine's speed moves
// a picture across the three seconds.
TEST_F(HardwareHevcEncoder, StallAfterThreeSecondsButNotAfterAnIdleSpell) {
    cp::EncoderFaults faults;
    faults.stall_after_outputs = 1;
    cp::set_encoder_faults(faults);
    auto encoder = send::open_hevc_encoder(lone_link(), 30, 4'000'000);
    ASSERT_TRUE(encoder) << encoder.error();
    auto first = encode(*encoder, 0, 10);
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(eventually([&] { return pending(*encoder) == 0; }, 60s));
    // Idle: nothing is pending, however long ago the last output was; the next
    // picture, which stays inside, starts the clock again.
    set_last_output(*encoder, 10s);
    const auto before = send::FeedState::Clock::now();
    auto after_idle = encode(*encoder, 1, 10 + 33'333ULL);
    ASSERT_TRUE(after_idle) << "after an idle spell: " << after_idle.error();
    EXPECT_TRUE(*after_idle);
    {
        std::lock_guard<std::mutex> hold(encoder->parts().feed->lock);
        EXPECT_GE(encoder->parts().feed->last_output, before) << "the idle spell counted as a stall";
    }
    EXPECT_EQ(pending(*encoder), 1u);
    auto early = encode(*encoder, 2, 10 + 2 * 33'333ULL, false, 1500ms);
    ASSERT_TRUE(early) << "1.5 s after the last output: " << early.error();
    auto late = encode(*encoder, 3, 10 + 3 * 33'333ULL, false, 3100ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "the encoder gave no picture");
}

TEST(EncoderStallRule, MoreThanThreeSecondsWithPicturesPending) {
    using Clock = send::FeedState::Clock;
    const Clock::time_point t{std::chrono::seconds(100)};
    struct Case {
        std::uint64_t pending;
        Clock::duration since;
        bool stalled;
    };
    const Case cases[] = {
        {1, 3000ms, false},
        {1, 3000ms + std::chrono::microseconds(1), true},
        {4, 10s, true},
        {0, 10s, false},
        {1, 0ms, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send::encoder_stalled(c.pending, t, t + c.since), c.stalled)
            << c.pending << " pending, " << std::chrono::duration_cast<std::chrono::microseconds>(c.since).count()
            << " us";
    }
}

// An event thread that never wakes: the close gives it a second and leaves it.
TEST_F(HardwareHevcEncoder, CloseReturnsAfterASecondWhenTheEventThreadIsStuck) {
    auto names = [] { return cp::live_thread_names(); };
    auto encode_threads = [&] {
        const auto all = names();
        return std::count(all.begin(), all.end(), std::string("corvantine-encode"));
    };
    const auto before = encode_threads();
    cp::EncoderFaults faults;
    faults.silent_events = true;
    cp::set_encoder_faults(faults);
    auto link = lone_link();
    {
        auto encoder = send::open_hevc_encoder(link, 30, 4'000'000);
        ASSERT_TRUE(encoder) << encoder.error();
        ASSERT_TRUE(eventually([&] { return encode_threads() == before + 1; }, 60s)) << "no thread corvantine-encode";
        const auto start = std::chrono::steady_clock::now();
        { auto dropped = std::move(*encoder); }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 1000ms);
        EXPECT_LT(took, 5000ms);
    }
    EXPECT_EQ(encode_threads(), before + 1) << "the stuck thread is left running";
    cp::set_encoder_faults({});
    EXPECT_TRUE(eventually([&] { return encode_threads() == before; }, 60s)) << "the thread ends once its queue answers";
    EXPECT_FALSE(link->encoder_failed.load()) << "a shutdown is no failure";
}

// Each failure with its text; the texture's busy flag is cleared on every path.
TEST_F(HardwareHevcEncoder, FailureTexts) {
    const std::string e_fail = hresult_text(E_FAIL);
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string open_error;  // empty: the open succeeds and picture 0 fails
        std::string encode_error;
    };
    const std::vector<Case> cases = {
        {"no exchange", [&] { exchange.reset(); }, "no picture memory", ""},
        {"exchange without textures", [&] { exchange = std::make_shared<TextureExchange>(); }, "no picture memory", ""},
        {"Media Foundation missing", [] { cp::set_library_missing(L"mfplat.dll", true); },
         "Windows has no Media Foundation (an N edition needs the Media Feature Pack): " +
             hresult_text(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)),
         ""},
        {"no factory", [] { fail_device_call("CreateDXGIFactory1", E_FAIL); }, "no graphics adapter: " + e_fail, ""},
        {"OBS's adapter gone", [] { cp::set_adapters({cp::hevc_adapter(L"Other", kOtherLuid)}); },
         "OBS's graphics adapter is not there", ""},
        {"no device", [] { fail_device_call("D3D11CreateDevice", E_FAIL); }, "no graphics device: " + e_fail, ""},
        {"no processor", [] { fail_device_call("ID3D11VideoDevice::CreateVideoProcessor", E_FAIL); },
         "the graphics card converts no video: " + e_fail, ""},
        {"no shared texture", [] { fail_device_call("ID3D11Device::OpenSharedResource", E_FAIL); },
         "OBS's picture memory is not there: " + e_fail, ""},
        {"no tracked samples", [] { cp::set_export_missing(L"mfplat.dll", "MFCreateTrackedSample", true); },
         "mfplat.dll has no MFCreateTrackedSample", ""},
        {"no encoder on the adapter", [] { cp::set_hardware_encoders({{kOtherLuid, L"VEN_1002", L"Other encoder"}}); },
         "no hardware HEVC encoder on OBS's graphics adapter", ""},
        {"enumeration fails", [] { fail_layer_call("MFTEnum2", E_FAIL); },
         "no hardware HEVC encoder on OBS's graphics adapter: " + e_fail, ""},
        {"no device manager", [] { cp::set_export_missing(L"mfplat.dll", "MFCreateDXGIDeviceManager", true); },
         "the encoder did not start: mfplat.dll has no MFCreateDXGIDeviceManager", ""},
        {"output type refused", [] { fail_layer_call("IMFTransform::SetOutputType", E_FAIL); },
         "the encoder did not start: " + e_fail, ""},
        {"no media type", [] { fail_layer_call("MFCreateMediaType", E_FAIL); },
         "the encoder takes no such video: " + e_fail, ""},
        {"OBS still holds the texture", [&] { ASSERT_EQ(obs->mutexes[0]->AcquireSync(0, 0), S_OK); }, "",
         "OBS's picture is not there (HRESULT(0x00000102))"},
        {"OBS's texture refuses its mutex",
         [] { fail_device_call("IDXGIKeyedMutex::AcquireSync", DXGI_ERROR_INVALID_CALL); }, "",
         "OBS's picture is not there (HRESULT(0x887A0001))"},
        {"conversion fails", [] { fail_device_call("ID3D11VideoContext::VideoProcessorBlt", E_FAIL); }, "",
         "the picture was not converted: " + e_fail},
        {"no sample", [] { fail_layer_call("MFCreateTrackedSample", E_FAIL); }, "",
         "the encoder took no picture: " + e_fail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        c.arrange();
        auto link = lone_link();
        auto encoder = send::open_hevc_encoder(link, 30, 4'000'000);
        if (!c.open_error.empty()) {
            ASSERT_FALSE(encoder);
            EXPECT_EQ(encoder.error(), c.open_error);
        } else {
            ASSERT_TRUE(encoder) << encoder.error();
            if (c.encode_error.starts_with("OBS's picture is not there")) {
                exchange->busy[0] = true;
                auto result = send::encode_picture(*encoder, 0, 1, false);
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), c.encode_error);
                EXPECT_FALSE(exchange->busy[0].load());
                obs->mutexes[0]->ReleaseSync(0);
            } else {
                auto result = encode(*encoder, 0, 1);
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), c.encode_error);
            }
        }
        TearDown();
    }
    // A slot beyond OBS's textures.
    SetUp();
    auto encoder = send::open_hevc_encoder(lone_link(), 30, 4'000'000);
    ASSERT_TRUE(encoder) << encoder.error();
    auto beyond = send::encode_picture(*encoder, 3, 1, false);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), "no such slot");
}

// Failures inside the encoder are kept: every later picture fails with the
// first, and the link tells the worker.
TEST_F(HardwareHevcEncoder, EncoderFailuresAreKeptAndFlagged) {
    struct Case {
        const char* label;
        std::function<void(cp::EncoderFaults&)> fault;
        std::vector<std::string> errors;  // the failure may meet the input or the output first
    };
    const std::vector<Case> cases = {
        {"a failing encoder", [](cp::EncoderFaults& f) { f.error_after_inputs = 1; f.error = E_FAIL; },
         {"the encoder took no picture: " + hresult_text(E_FAIL), "the encoder gave no picture: " + hresult_text(E_FAIL)}},
        {"an encoder without samples of its own", [](cp::EncoderFaults& f) { f.provides_samples = false; },
         {"the encoder gives no pictures of its own"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cp::EncoderFaults faults;
        c.fault(faults);
        cp::set_encoder_faults(faults);
        auto link = lone_link();
        auto encoder = send::open_hevc_encoder(link, 30, 4'000'000);
        ASSERT_TRUE(encoder) << encoder.error();
        EXPECT_FALSE(send::stored_encoder_error(*encoder));
        // Pictures go in until the failure comes back, however long that takes
        // here; the three-second rule is kept out of it.
        std::string error;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (int i = 0; error.empty() && std::chrono::steady_clock::now() < deadline; ++i) {
            auto sent = encode(*encoder, i, 1 + i * 33'333ULL, false, 0ms);
            if (!sent) error = sent.error();
            else std::this_thread::sleep_for(20ms);
        }
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end()) << error;
        EXPECT_TRUE(link->encoder_failed.load());
        EXPECT_FALSE(send::wait_encoder_idle(*encoder));
        auto again = encode(*encoder, 99, 1);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), error) << "the first error is kept";
        EXPECT_EQ(send::stored_encoder_error(*encoder), error) << "and read without a picture";
    }
}

// The encoder fails on the one picture it was given: it has nothing to give out
// and no input to ask for, so only its error event tells, and that is enough.
TEST_F(HardwareHevcEncoder, AFailureToldOnlyByTheEncodersEventIsKept) {
    cp::EncoderFaults faults;
    faults.error_after_inputs = 0;
    faults.error = E_UNEXPECTED;
    cp::set_encoder_faults(faults);
    auto link = lone_link();
    auto encoder = send::open_hevc_encoder(link, 30, 4'000'000);
    ASSERT_TRUE(encoder) << encoder.error();
    auto sent = encode(*encoder, 0, 1);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(eventually([&] { return send::stored_encoder_error(*encoder).has_value(); }, 60s));
    EXPECT_EQ(send::stored_encoder_error(*encoder), "the encoder gave no picture: " + hresult_text(E_UNEXPECTED));
    EXPECT_TRUE(link->encoder_failed.load());
}

}  // namespace
}  // namespace corvantine::test
