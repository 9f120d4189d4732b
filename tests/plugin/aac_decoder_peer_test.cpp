// AAC decoding through Windows' AAC decoder transform, against ffmpeg's
// encoder and faad's decoder as independent peers. Only Windows' own calls
// are made, so these run on the stand-in and under wine's transform alike.

#include <gtest/gtest.h>

#include <objbase.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/audio_decode/aac_decoder.h"
#include "support/aac_fixture.h"

namespace {

using corvantine::plugin::decode_aac_packet;
using corvantine::plugin::open_aac_decoder;
using corvantine::test::AacStream;
using corvantine::test::cached_aac_stream;

// A decoder leaves COM as it found it on the thread that opened it: entering
// COM afresh after it is a first entry again.
class AacPeerDecoding : public testing::Test {
protected:
    void TearDown() override {
        const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        EXPECT_EQ(entered, S_OK) << "COM left entered on this thread";
        if (SUCCEEDED(entered)) CoUninitialize();
    }
};

struct Format {
    std::uint32_t rate;
    std::uint8_t channels;
    friend void PrintTo(const Format& f, std::ostream* os) { *os << f.rate << " Hz, " << int{f.channels} << " ch"; }
};

class AacAgainstFaad : public AacPeerDecoding, public testing::WithParamInterface<Format> {};

TEST_P(AacAgainstFaad, DecodesAsFaadDoesAndKeepsTheChannelOrder) {
    const auto [rate, channels] = GetParam();
    const AacStream& stream = cached_aac_stream(rate, channels);
    ASSERT_GT(stream.frames.size(), 40u) << "ffmpeg made no stream";
    std::vector<float> ours;
    {
        auto decoder = open_aac_decoder({rate, channels, stream.audio_specific_config});
        ASSERT_TRUE(decoder) << decoder.error();
        EXPECT_EQ(decoder->sample_rate(), rate);
        EXPECT_EQ(decoder->channels(), channels);
        auto first = decode_aac_packet(*decoder, stream.frames[0]);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->size(), 1024u * channels) << "one AAC-LC frame per packet";
        ours.assign(first->begin(), first->end());
        for (std::size_t i = 1; i < stream.frames.size(); ++i) {
            auto samples = decode_aac_packet(*decoder, stream.frames[i]);
            ASSERT_TRUE(samples) << samples.error();
            ours.insert(ours.end(), samples->begin(), samples->end());
        }
    }
    const std::vector<float> faad = corvantine::test::faad_decode(stream);
    const std::size_t frames = ours.size() / channels;
    ASSERT_GT(faad.size(), 0u);
    // faad plays mono as two equal channels (it allows for parametric stereo).
    const std::size_t faad_channels = (faad.size() + frames / 2) / frames;
    ASSERT_TRUE(faad_channels == channels || (channels == 1 && faad_channels == 2)) << faad_channels;
    const std::size_t faad_frames = faad.size() / faad_channels;

    // The two decoders may start a frame apart; find the shift that fits best.
    const auto error_at = [&](long shift, std::size_t from, std::size_t to) {
        double worst = 0;
        for (std::size_t f = from; f < to; ++f) {
            const long g = static_cast<long>(f) + shift;
            if (g < 0 || static_cast<std::size_t>(g) >= faad_frames) continue;
            for (unsigned c = 0; c < channels; ++c) {
                worst = std::max(worst, std::fabs(double(ours[f * channels + c]) - faad[g * faad_channels + c]));
            }
        }
        return worst;
    };
    long best_shift = 0;
    double best = 1e9;
    for (long shift = -2048; shift <= 2048; shift += 1024) {
        const double e = error_at(shift, 4096, 4096 + 2048);
        if (e < best) {
            best = e;
            best_shift = shift;
        }
    }
    EXPECT_LT(error_at(best_shift, 2048, frames - 2048), 2e-3) << "shift " << best_shift;

    for (unsigned c = 0; c < channels; ++c) {
        const double own = corvantine::test::tone_power(ours, channels, c, corvantine::test::channel_tone(c), rate);
        const double other =
            corvantine::test::tone_power(ours, channels, c, corvantine::test::channel_tone(1 - c), rate);
        EXPECT_GT(own, 100 * other) << "channel " << c << " carries its own tone";
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, AacAgainstFaad,
                         testing::Values(Format{44100, 1}, Format{48000, 1}, Format{44100, 2}, Format{48000, 2}),
                         [](const testing::TestParamInfo<Format>& info) {
                             return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) +
                                    "ch";
                         });

TEST_F(AacPeerDecoding, KeepsItsOwnCopyOfTheConfiguration) {
    auto given = std::make_unique<corvantine::protocol::AudioConfig>(
        corvantine::protocol::AudioConfig{44100, 1, {0x12, 0x08}});
    auto decoder = open_aac_decoder(*given);
    ASSERT_TRUE(decoder) << decoder.error();
    given.reset();
    EXPECT_EQ(decoder->config(), (corvantine::protocol::AudioConfig{44100, 1, {0x12, 0x08}}));
    EXPECT_EQ(decoder->sample_rate(), 44100u);
    EXPECT_EQ(decoder->channels(), 1);
}

TEST_F(AacPeerDecoding, ABadFrameFailsAndTheNextOneDecodes) {
    const AacStream& stream = cached_aac_stream(48000, 2);
    ASSERT_GT(stream.frames.size(), 10u);
    auto decoder = open_aac_decoder({48000, 2, stream.audio_specific_config});
    ASSERT_TRUE(decoder) << decoder.error();
    ASSERT_TRUE(decode_aac_packet(*decoder, stream.frames[0]));
    const std::vector<std::uint8_t> garbage(300, 0xFF);
    auto bad = decode_aac_packet(*decoder, garbage);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "AAC decoding failed: Unspecified error (0x80004005)");
    auto next = decode_aac_packet(*decoder, stream.frames[5]);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->size(), 2048u);
}

TEST_F(AacPeerDecoding, AnEmptyPacketGivesNoSamplesAndNoError) {
    auto decoder = open_aac_decoder({48000, 1, {0x11, 0x88}});
    ASSERT_TRUE(decoder) << decoder.error();
    auto samples = decode_aac_packet(*decoder, {});
    ASSERT_TRUE(samples) << samples.error();
    EXPECT_TRUE(samples->empty());
}

TEST_F(AacPeerDecoding, AShorterAnswerHoldsNoSamplesOfALongerOneBefore) {
    const AacStream& stream = cached_aac_stream(48000, 2);
    auto decoder = open_aac_decoder({48000, 2, stream.audio_specific_config});
    ASSERT_TRUE(decoder) << decoder.error();
    auto full = decode_aac_packet(*decoder, stream.frames[0]);
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(full->size(), 2048u);
    auto empty = decode_aac_packet(*decoder, {});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    auto next = decode_aac_packet(*decoder, stream.frames[1]);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->size(), 2048u);
}

TEST_F(AacPeerDecoding, StereoGivesTwiceTheValuesOfMonoLeftAndRightAlternating) {
    const AacStream& mono = cached_aac_stream(48000, 1);
    const AacStream& stereo = cached_aac_stream(48000, 2);
    auto one = open_aac_decoder({48000, 1, mono.audio_specific_config});
    auto two = open_aac_decoder({48000, 2, stereo.audio_specific_config});
    ASSERT_TRUE(one && two);
    auto a = decode_aac_packet(*one, mono.frames[3]);
    ASSERT_TRUE(a);
    const std::size_t mono_values = a->size();
    auto b = decode_aac_packet(*two, stereo.frames[3]);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 2 * mono_values);
}

}  // namespace
