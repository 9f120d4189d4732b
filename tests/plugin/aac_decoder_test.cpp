// AAC decoding through Windows' AAC decoder transform, where only the
// stand-in can show it: its calls, their failures and its answers in pieces.
// The decoding itself against faad is in aac_decoder_peer_test.cpp.

#include <gtest/gtest.h>

#include <objbase.h>

#include <mferror.h>
#include <wmcodecdsp.h>

#include <corvantine_platform/calls.h>
#include <corvantine_platform/com.h>
#include <corvantine_platform/media_foundation.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "media_foundation_balance.h"
#include "plugin/audio_decode/aac_decoder.h"
#include "support/aac_fixture.h"
#include "support/platform_calls.h"

namespace {

using corvantine::plugin::decode_aac_packet;
using corvantine::plugin::open_aac_decoder;
using corvantine::test::AacStream;
namespace platform = corvantine_platform;
using corvantine::test::fail_layer_call;
using corvantine::test::layer_call_count;

std::vector<float> decode_all(corvantine::plugin::AacDecoder& decoder, const AacStream& stream) {
    std::vector<float> all;
    for (const auto& frame : stream.frames) {
        auto samples = decode_aac_packet(decoder, frame);
        EXPECT_TRUE(samples) << samples.error();
        if (samples) all.insert(all.end(), samples->begin(), samples->end());
    }
    return all;
}

using AacDecoding = corvantine::test::MediaFoundationUser;

TEST_F(AacDecoding, UserDataIsTheWaveInfoFieldsThenTheSpecificConfig) {
    const std::vector<std::uint8_t> config = {0x11, 0x90};
    {
        auto decoder = open_aac_decoder({48000, 2, config});
        ASSERT_TRUE(decoder) << decoder.error();
    }
    EXPECT_EQ(platform::last_aac_decoder_user_data(),
              (std::vector<std::uint8_t>{0x00, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11,
                                         0x90}));
    EXPECT_EQ(corvantine::plugin::aac_user_data({}),
              (std::vector<std::uint8_t>{0x00, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// The calls without "::" (functions, not methods), in the order made on this thread.
std::vector<std::string> functions_called(const std::vector<std::string>& log) {
    std::vector<std::string> kept;
    for (const std::string& call : log) {
        if (call.find("::") == std::string::npos) kept.push_back(call);
    }
    return kept;
}

TEST_F(AacDecoding, StartsLikeEveryUserAndStopsInReverseOnItsThread) {
    const AacStream& stream = corvantine::test::cached_aac_stream(48000, 2);
    const std::vector<std::string> start = {"CoInitializeEx", "LoadLibraryExW", "GetProcAddress", "GetProcAddress",
                                            "GetProcAddress",  "GetProcAddress", "GetProcAddress", "MFStartup",
                                            "CoCreateInstance"};
    const std::vector<std::string> stop = {"MFShutdown", "FreeLibrary", "CoUninitialize"};
    for (const bool opens : {true, false}) {
        if (!opens) fail_layer_call("IMFTransform::SetInputType", MF_E_INVALIDMEDIATYPE);
        platform::start_call_log();
        {
            auto decoder = open_aac_decoder({48000, 2, stream.audio_specific_config});
            ASSERT_EQ(bool(decoder), opens);
            if (opens) {
                ASSERT_TRUE(decode_aac_packet(*decoder, stream.frames[0]));
            }
        }
        const std::vector<std::string> calls = functions_called(platform::take_call_log());
        ASSERT_GE(calls.size(), start.size() + stop.size()) << opens;
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + start.size()), start) << opens;
        EXPECT_EQ(std::vector<std::string>(calls.end() - stop.size(), calls.end()), stop) << opens;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "MFShutdown"), 1) << opens;
        EXPECT_EQ(platform::com_entries_on_this_thread(), 0) << opens;
    }
}

struct BadOpen {
    const char* name;
    std::uint32_t rate;
    std::uint8_t channels;
    std::vector<std::uint8_t> config;
    std::string text;
    friend void PrintTo(const BadOpen& c, std::ostream* os) { *os << c.name; }
};

class AacBadConfiguration : public corvantine::test::MediaFoundationUser,
                            public testing::WithParamInterface<BadOpen> {};

TEST_P(AacBadConfiguration, IsRefusedWithItsText) {
    const unsigned com_before = layer_call_count("CoInitializeEx");
    auto decoder = open_aac_decoder({GetParam().rate, GetParam().channels, GetParam().config});
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error(), GetParam().text);
    if (GetParam().channels > 2) {
        EXPECT_EQ(layer_call_count("CoInitializeEx"), com_before) << "COM untouched";
    }
}

const std::string kInvalidType =
    "the AAC decoder did not start: The data specified for the media type is invalid, inconsistent, or not "
    "supported by this object. (0xC00D36B4)";

INSTANTIATE_TEST_SUITE_P(
    Cases, AacBadConfiguration,
    testing::Values(BadOpen{"six_channels", 48000, 6, {0x11, 0xB0}, "sound with 6 channels is not played"},
                    BadOpen{"no_channels", 48000, 0, {0x11, 0x80}, "sound with 0 channels is not played"},
                    BadOpen{"empty_config", 48000, 2, {}, kInvalidType},
                    BadOpen{"config_of_another_rate", 48000, 2, {0x12, 0x10}, kInvalidType},
                    BadOpen{"config_of_another_channel_count", 48000, 1, {0x11, 0x90}, kInvalidType},
                    BadOpen{"main_profile", 48000, 2, {0x09, 0x90}, kInvalidType},
                    BadOpen{"rate_not_taken", 96000, 2, {0x10, 0x10}, kInvalidType}),
    [](const testing::TestParamInfo<BadOpen>& info) { return std::string(info.param.name); });

struct FailingCall {
    const char* name;
    const char* call;
    HRESULT result;
    std::string text;
    friend void PrintTo(const FailingCall& c, std::ostream* os) { *os << c.name; }
};

class AacOpenFailures : public corvantine::test::MediaFoundationUser,
                        public testing::WithParamInterface<FailingCall> {};

TEST_P(AacOpenFailures, GiveTheirTextAndReleaseEverything) {
    fail_layer_call(GetParam().call, GetParam().result);
    auto decoder = open_aac_decoder({48000, 2, {0x11, 0x90}});
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AacOpenFailures,
    testing::Values(
        FailingCall{"no_com", "CoInitializeEx", RPC_E_CHANGED_MODE,
                    "COM did not start: Cannot change thread mode after it is set. (0x80010106)"},
        FailingCall{"no_decoder", "CoCreateInstance", REGDB_E_CLASSNOTREG,
                    "Windows has no AAC decoder (an N edition needs the Media Feature Pack): Class not registered "
                    "(0x80040154)"},
        FailingCall{"decoder_made_nothing", "CoCreateInstance", S_OK,
                    "Windows has no AAC decoder (an N edition needs the Media Feature Pack): No such interface "
                    "supported (0x80004002)"},
        FailingCall{"no_media_type", "MFCreateMediaType", E_OUTOFMEMORY,
                    "the AAC decoder did not start: Not enough memory resources are available to complete this "
                    "operation. (0x8007000E)"},
        FailingCall{"no_blob", "IMFAttributes::SetBlob", E_OUTOFMEMORY,
                    "the AAC decoder did not start: Not enough memory resources are available to complete this "
                    "operation. (0x8007000E)"},
        FailingCall{"no_float_type", "IMFTransform::GetOutputAvailableType", MF_E_NO_MORE_TYPES,
                    "the AAC decoder gives no 32-bit float samples"},
        FailingCall{"an_empty_answer_ends_the_walk", "IMFTransform::GetOutputAvailableType", S_OK,
                    "the AAC decoder gives no 32-bit float samples"},
        FailingCall{"output_type_refused", "IMFTransform::SetOutputType", MF_E_INVALIDMEDIATYPE,
                    "the AAC decoder did not start: The data specified for the media type is invalid, inconsistent, "
                    "or not supported by this object. (0xC00D36B4)"},
        FailingCall{"no_stream_info", "IMFTransform::GetOutputStreamInfo", E_UNEXPECTED,
                    "the AAC decoder did not start: Catastrophic failure (0x8000FFFF)"},
        FailingCall{"no_output_buffer", "MFCreateMemoryBuffer", E_OUTOFMEMORY,
                    "the AAC decoder did not start: Not enough memory resources are available to complete this "
                    "operation. (0x8007000E)"},
        FailingCall{"no_output_sample", "MFCreateSample", E_OUTOFMEMORY,
                    "the AAC decoder did not start: Not enough memory resources are available to complete this "
                    "operation. (0x8007000E)"}),
    [](const testing::TestParamInfo<FailingCall>& info) { return std::string(info.param.name); });

TEST_F(AacDecoding, ATypeWhoseSubtypeCannotBeReadIsSkipped) {
    // The float type comes first; unreadable, it is passed over for the 16-bit one.
    fail_layer_call("IMFAttributes::GetGUID", MF_E_ATTRIBUTENOTFOUND);
    const unsigned asked_before = layer_call_count("IMFTransform::GetOutputAvailableType");
    auto decoder = open_aac_decoder({48000, 2, {0x11, 0x90}});
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error(), "the AAC decoder gives no 32-bit float samples");
    EXPECT_EQ(layer_call_count("IMFTransform::GetOutputAvailableType") - asked_before, 3u) << "indexes 0, 1 and the end";
}

TEST_F(AacDecoding, AClassMissingFromWindowsGivesTheNEditionText) {
    platform::set_class_missing(CLSID_CMSAACDecMFT, true);
    auto decoder = open_aac_decoder({44100, 1, {0x12, 0x08}});
    platform::set_class_missing(CLSID_CMSAACDecMFT, false);
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error(),
              "Windows has no AAC decoder (an N edition needs the Media Feature Pack): Class not registered "
              "(0x80040154)");
}

TEST_F(AacDecoding, AFailedDrainLeavesTheDecoderUsable) {
    const AacStream& stream = corvantine::test::cached_aac_stream(48000, 2);
    auto decoder = open_aac_decoder({48000, 2, stream.audio_specific_config});
    ASSERT_TRUE(decoder) << decoder.error();
    fail_layer_call("IMFTransform::ProcessOutput", E_UNEXPECTED);
    auto failed = decode_aac_packet(*decoder, stream.frames[0]);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "AAC decoding failed: Catastrophic failure (0x8000FFFF)");
    auto next = decode_aac_packet(*decoder, stream.frames[1]);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->size(), 2048u);
}

TEST_F(AacDecoding, EveryFailedDrainStepFlushesSoTheNextPacketDecodes) {
    const AacStream& stream = corvantine::test::cached_aac_stream(48000, 2);
    // Output in pieces keeps some waiting in the transform whichever step fails.
    platform::set_aac_decoder_output_piece(300);
    struct Case {
        const char* call;
        unsigned skip;  // the packet's own wrapping makes one call of each buffer step first
    };
    const Case cases[] = {
        {"IMFMediaBuffer::SetCurrentLength", 1},
        {"IMFMediaBuffer::SetCurrentLength", 2},
        {"IMFMediaBuffer::Lock", 1},
        {"IMFMediaBuffer::Unlock", 1},
        {"IMFMediaBuffer::Unlock", 2},
        {"IMFTransform::ProcessOutput", 1},
    };
    for (const Case& c : cases) {
        auto decoder = open_aac_decoder({48000, 2, stream.audio_specific_config});
        ASSERT_TRUE(decoder) << decoder.error();
        fail_layer_call(c.call, E_UNEXPECTED, c.skip);
        auto failed = decode_aac_packet(*decoder, stream.frames[0]);
        ASSERT_FALSE(failed) << c.call << " after " << c.skip;
        EXPECT_EQ(failed.error(), "AAC decoding failed: Catastrophic failure (0x8000FFFF)") << c.call;
        for (std::size_t i = 1; i < 4; ++i) {
            auto next = decode_aac_packet(*decoder, stream.frames[i]);
            ASSERT_TRUE(next) << c.call << " after " << c.skip << ", packet " << i << ": " << next.error();
            EXPECT_EQ(next->size(), 2048u) << c.call;
        }
    }
}

TEST_F(AacDecoding, WrappingAndFeedingFailuresGiveTheDecodingText) {
    const AacStream& stream = corvantine::test::cached_aac_stream(44100, 1);
    // The input sample is made with a stream's first packet, so each decoder is new.
    for (const char* call : {"MFCreateMemoryBuffer", "IMFMediaBuffer::Lock", "MFCreateSample", "IMFSample::AddBuffer",
                             "IMFTransform::ProcessInput"}) {
        auto decoder = open_aac_decoder({44100, 1, stream.audio_specific_config});
        ASSERT_TRUE(decoder) << decoder.error();
        fail_layer_call(call, E_OUTOFMEMORY);
        auto failed = decode_aac_packet(*decoder, stream.frames[0]);
        ASSERT_FALSE(failed) << call;
        EXPECT_EQ(failed.error(),
                  "AAC decoding failed: Not enough memory resources are available to complete this operation. "
                  "(0x8007000E)")
            << call;
        EXPECT_TRUE(decode_aac_packet(*decoder, stream.frames[1])) << call;
    }
}

TEST_F(AacDecoding, PacketsShareOneInputSampleThatGrowsForALargerPacket) {
    const AacStream& stream = corvantine::test::cached_aac_stream(44100, 2);
    auto decoder = open_aac_decoder({44100, 2, stream.audio_specific_config});
    ASSERT_TRUE(decoder) << decoder.error();
    const unsigned samples_before = layer_call_count("MFCreateSample");
    for (const auto& frame : stream.frames) ASSERT_TRUE(decode_aac_packet(*decoder, frame));
    EXPECT_EQ(layer_call_count("MFCreateSample") - samples_before, 1u);

    // A packet past the buffer's size gets a larger buffer, once; its bytes are
    // not AAC, so the transform refuses them, and the next packet decodes.
    const std::vector<std::uint8_t> large(64 * 1024, 0xA5);
    const unsigned buffers_before = layer_call_count("MFCreateMemoryBuffer");
    EXPECT_FALSE(decode_aac_packet(*decoder, large));
    EXPECT_EQ(layer_call_count("MFCreateMemoryBuffer") - buffers_before, 1u);
    EXPECT_TRUE(decode_aac_packet(*decoder, stream.frames[0]));
    EXPECT_EQ(layer_call_count("MFCreateMemoryBuffer") - buffers_before, 1u);
}

TEST_F(AacDecoding, OutputsInPiecesAreJoinedInOrder) {
    const AacStream& stream = corvantine::test::cached_aac_stream(44100, 2);
    std::vector<float> whole, pieces;
    {
        auto decoder = open_aac_decoder({44100, 2, stream.audio_specific_config});
        ASSERT_TRUE(decoder) << decoder.error();
        whole = decode_all(*decoder, stream);
    }
    platform::set_aac_decoder_output_piece(300);
    const unsigned outputs_before = layer_call_count("IMFTransform::ProcessOutput");
    {
        auto decoder = open_aac_decoder({44100, 2, stream.audio_specific_config});
        ASSERT_TRUE(decoder) << decoder.error();
        pieces = decode_all(*decoder, stream);
    }
    EXPECT_GT(layer_call_count("IMFTransform::ProcessOutput") - outputs_before, 4 * stream.frames.size());
    EXPECT_EQ(pieces, whole);
}

TEST_F(AacDecoding, DecodersOnTwoThreadsEachBalanceTheirOwnStart) {
    const AacStream& stream = corvantine::test::cached_aac_stream(48000, 2);
    std::vector<std::thread> threads;
    std::vector<std::size_t> counts(2);
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            {
                auto decoder = open_aac_decoder({48000, 2, stream.audio_specific_config});
                ASSERT_TRUE(decoder) << decoder.error();
                counts[t] = decode_all(*decoder, stream).size();
            }
            corvantine::test::expect_nothing_left_on_this_thread();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_EQ(counts[0], stream.frames.size() * 2048);
}

}  // namespace
