// The AAC-LC encoder through Windows' AAC encoder transform: its configuration
// against libavcodec's, its frames decoded by ffmpeg and faad, its conversion,
// times, drain and sound time line, and a failed open that leaves nothing behind.

#include <gtest/gtest.h>

#include <mftransform.h>
#include <wmcodecdsp.h>

#include <corvantine_platform/calls.h>
#include <corvantine_platform/com.h>
#include <corvantine_platform/libraries.h>
#include <corvantine_platform/media_foundation.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "plugin/media_foundation_balance.h"
#include "plugin/send/sound/media_foundation/aac_encoder.h"
#include "plugin/send/sound/media_foundation/sound_output.h"
#include "send/hevc_tools.h"
#include "support/aac_fixture.h"
#include "support/run_process.h"

namespace corvantine::test {
namespace {

namespace platform = corvantine_platform;
using send::open_aac_encoder;

struct Recorded {
    Bytes payload;
    std::uint64_t capture_us;
    std::uint32_t duration_us;
    std::uint8_t track;
    bool key;
};

struct Recorder {
    std::vector<Recorded> frames;
    send::SoundSink sink() {
        return [this](const protocol::OutgoingFrame& f) {
            frames.push_back({Bytes(f.payload.begin(), f.payload.end()), f.capture_us, f.duration_us, f.track, f.key});
        };
    }
};

// Interleaved tones, 440 Hz on the first channel and 1000 Hz on the second.
std::vector<float> tones(std::uint32_t rate, unsigned channels, std::size_t frames) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            out[i * channels + c] = static_cast<float>(0.5 * std::sin(2 * M_PI * channel_tone(c) * i / rate));
        }
    }
    return out;
}

std::string adts_of(const std::vector<Recorded>& frames, std::uint32_t rate, unsigned channels) {
    const unsigned index = rate == 48000 ? 3 : 4;
    std::string out;
    for (const Recorded& f : frames) {
        const std::size_t length = f.payload.size() + 7;
        const unsigned char header[7] = {0xFF, 0xF1, static_cast<unsigned char>(1 << 6 | index << 2 | channels >> 2),
                                         static_cast<unsigned char>((channels & 3) << 6 | length >> 11),
                                         static_cast<unsigned char>(length >> 3),
                                         static_cast<unsigned char>((length & 7) << 5 | 0x1F), 0xFC};
        out.append(reinterpret_cast<const char*>(header), 7);
        out.append(f.payload.begin(), f.payload.end());
    }
    return out;
}

std::vector<float> floats_of(const std::string& bytes) {
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// The signal-to-noise ratio in dB of the decoded channel against the input,
// at the best lag up to 4096 samples (the codec's own delay).
double best_snr(const std::vector<float>& input, const std::vector<float>& decoded, unsigned channels, unsigned channel,
                unsigned decoded_channels) {
    double best = -100;
    const std::size_t frames = input.size() / channels;
    for (std::size_t lag = 0; lag <= 4096; ++lag) {
        double signal = 0, noise = 0;
        for (std::size_t i = 4096; i + 4096 < frames && (i + lag) * decoded_channels + channel < decoded.size(); ++i) {
            const double x = input[i * channels + channel];
            const double y = decoded[(i + lag) * decoded_channels + channel];
            signal += x * x;
            noise += (x - y) * (x - y);
        }
        if (signal > 0 && noise > 0) best = std::max(best, 10 * std::log10(signal / noise));
    }
    return best;
}

struct Format {
    std::uint32_t rate;
    std::uint8_t channels;
    const char* asc_hex;
};

class AacFormats : public MediaFoundationUser, public testing::WithParamInterface<Format> {};

TEST_P(AacFormats, ConfigurationIsLibavcodecsAndTheSoundDecodesInFfmpegAndFaad) {
    const auto [rate, channels, asc_hex] = GetParam();
    // libavcodec's extradata: the same two bytes, then its explicit "no SBR" marker.
    const auto dir = send_scratch_dir();
    const std::string layout = channels == 1 ? "mono" : "stereo";
    ASSERT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                           "anullsrc=r=" + std::to_string(rate) + ":cl=" + layout, "-t", "0.1", "-c:a", "aac", "-y",
                           (dir / "a.m4a").string()})
                  .exit_code,
              0);
    const auto probed = run_process({"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-show_data",
                                     (dir / "a.m4a").string()});
    const auto dump = probed.output.find("00000000: ", probed.output.find("extradata="));
    ASSERT_NE(dump, std::string::npos) << probed.output;
    const std::string theirs = probed.output.substr(dump + 10, 4);
    std::vector<float> input = tones(rate, channels, rate);
    Recorder recorder;
    {
        auto encoder = open_aac_encoder(rate, channels);
        ASSERT_TRUE(encoder) << encoder.error();
        char ours[8];
        std::snprintf(ours, sizeof ours, "%02x%02x", encoder->audio_specific_config()[0],
                      encoder->audio_specific_config()[1]);
        EXPECT_EQ(std::string(ours), theirs);
        EXPECT_EQ(std::string(ours), asc_hex);

        for (std::size_t at = 0; at < rate; at += 480) {
            const std::size_t frames = std::min<std::size_t>(480, rate - at);
            send::SoundChunk chunk{{input.begin() + static_cast<long>(at * channels),
                                    input.begin() + static_cast<long>((at + frames) * channels)},
                                   1'000'000 + at * 1'000'000 / rate, static_cast<std::uint32_t>(frames)};
            auto done = send::encode_sound_block(*encoder, chunk, recorder.sink());
            ASSERT_TRUE(done) << done.error();
        }
        auto drained = send::drain_sound_encoder(*encoder, recorder.sink());
        ASSERT_TRUE(drained) << drained.error();
    }
    ASSERT_GE(recorder.frames.size(), rate / 1024u);
    for (std::size_t k = 0; k < recorder.frames.size(); ++k) {
        EXPECT_EQ(recorder.frames[k].capture_us, 1'000'000 + k * 1024 * 1'000'000 / rate) << k;
        EXPECT_EQ(recorder.frames[k].track, 1);
        EXPECT_FALSE(recorder.frames[k].key);
    }
    EXPECT_EQ(recorder.frames[0].duration_us, rate == 48000 ? 21'333u : 23'220u);

    AacStream stream;
    stream.adts = adts_of(recorder.frames, rate, channels);
    write_bytes(dir / "ours.aac", Bytes(stream.adts.begin(), stream.adts.end()));
    const auto by_ffmpeg = floats_of(run_process({"/usr/bin/ffmpeg", "-v", "error", "-f", "aac", "-i",
                                                  (dir / "ours.aac").string(), "-f", "f32le", "pipe:1"})
                                         .output);
    const auto by_faad = faad_decode(stream);
    // faad gives mono as two equal channels.
    const unsigned faad_channels = by_faad.size() > by_ffmpeg.size() * 3 / 2 ? 2 * channels : channels;
    for (unsigned c = 0; c < channels; ++c) {
        EXPECT_GT(best_snr(input, by_ffmpeg, channels, c, channels), 20.0) << "ffmpeg, channel " << c;
        EXPECT_GT(best_snr(input, by_faad, channels, c, faad_channels), 20.0) << "faad, channel " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Sound, AacFormats,
                         testing::Values(Format{48000, 2, "1190"}, Format{48000, 1, "1188"},
                                         Format{44100, 2, "1210"}, Format{44100, 1, "1208"}),
                         [](const testing::TestParamInfo<Format>& info) {
                             return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch";
                         });

TEST(PcmConversion, ClampsRoundsHalfAwayAndSilencesNaN) {
    const std::pair<float, std::int16_t> cases[] = {
        {1.0f, 32767},   {-1.0f, -32768}, {0.5f, 16384},  {-0.5f, -16384},
        {2.5f, 32767},   {-7.0f, -32768}, {0.0f, 0},      {std::numeric_limits<float>::quiet_NaN(), 0},
        {1.5f / 32768, 2}, {-1.5f / 32768, -2}, {std::numeric_limits<float>::infinity(), 32767},
    };
    for (const auto& [x, expected] : cases) EXPECT_EQ(send::pcm16_from_float(x), expected) << x;
}

class AacEncoderUse : public MediaFoundationUser {
protected:
    void TearDown() override {
        platform::set_aac_encoder_empty_outputs(false);
        platform::set_class_missing(CLSID_AACMFTEncoder, false);
        MediaFoundationUser::TearDown();
    }
};

TEST_F(AacEncoderUse, InputTimesCountFramesFromTheStartOfStream) {
    auto encoder = open_aac_encoder(48000, 1);
    ASSERT_TRUE(encoder) << encoder.error();
    Recorder recorder;
    const std::vector<float> block(1024, 0.25f);
    for (int i = 0; i < 3; ++i) {
        auto fed = send::encode_sound_block(*encoder, {block, 5'000'000 + i * 21'333u, 1024}, recorder.sink());
        ASSERT_TRUE(fed) << fed.error();
    }
    const auto record = platform::last_aac_encoder_record();
    ASSERT_EQ(record.input_times.size(), 3u);
    const std::pair<long long, long long> expected[] = {{0, 213'333}, {213'333, 213'333}, {426'666, 213'334}};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(record.input_times[i], expected[i]) << i;
}

TEST_F(AacEncoderUse, SilenceAlmostEmptyBlockAndDrainPadding) {
    // A silence block of 1,000 mono frames is 2,000 zero bytes.
    {
        auto encoder = open_aac_encoder(48000, 1);
        ASSERT_TRUE(encoder);
        ASSERT_TRUE(send::feed_pcm_block(*encoder, nullptr, 1000));
        EXPECT_EQ(platform::last_aac_encoder_record().frames_in_stream, 1000u);
    }
    for (const auto& [fed, total] : {std::pair{1500u, 2048u}, std::pair{3000u, 3072u}, std::pair{4096u, 4096u}}) {
        auto encoder = open_aac_encoder(48000, 2);
        ASSERT_TRUE(encoder);
        Recorder recorder;
        const std::vector<float> samples(2 * fed, 0.1f);
        ASSERT_TRUE(send::encode_sound_block(*encoder, {samples, 1'000'000, fed}, recorder.sink()));
        ASSERT_TRUE(send::drain_sound_encoder(*encoder, recorder.sink()));
        EXPECT_EQ(platform::last_aac_encoder_record().frames_in_stream, total) << fed;
        // Every whole frame comes out, the encoder's priming frame among them.
        EXPECT_EQ(recorder.frames.size(), total / 1024 + 1) << fed;
    }
    // Nothing fed, nothing drained.
    auto idle = open_aac_encoder(44100, 2);
    ASSERT_TRUE(idle);
    Recorder recorder;
    ASSERT_TRUE(send::drain_sound_encoder(*idle, recorder.sink()));
    EXPECT_TRUE(recorder.frames.empty());
    EXPECT_TRUE(platform::last_aac_encoder_record().input_times.empty());
}

TEST_F(AacEncoderUse, TimeLineCountsTheSamplesAndStepsForwardOnlyOverAGapThatLasts) {
    auto encoder = open_aac_encoder(48000, 2);
    ASSERT_TRUE(encoder);
    Recorder recorder;
    const std::vector<float> samples(2 * 480, 0.2f);
    const std::uint64_t t0 = 10'000'000;
    std::uint64_t fed = 0;
    auto chunk_at = [&](std::uint64_t time_us) {
        ASSERT_TRUE(send::encode_sound_block(*encoder, {samples, time_us, 480}, recorder.sink()));
        fed += 480;
    };
    chunk_at(t0);
    chunk_at(t0 + 10'000);
    EXPECT_EQ(encoder->timeline.start_us, t0);
    EXPECT_EQ(encoder->timeline.samples_since_start, 960u);
    // Chunks earlier than their place, as after a rush of late sound: the count goes on.
    chunk_at(t0 + 5'000);
    EXPECT_EQ(encoder->timeline.start_us, t0);
    // 150 ms after their place: a gap only once every chunk for half a second of
    // capture time says so; then the time line moves by the least of them.
    const std::uint64_t gap_at = t0 + 30'000 + 150'000;
    for (int i = 0; i < 60; ++i) chunk_at(gap_at + i * 10'000u + (i == 7 ? 2'000u : 0u));
    EXPECT_EQ(encoder->timeline.start_us, t0 + 150'000);
    EXPECT_EQ(encoder->timeline.samples_since_start, fed);
    const auto messages = platform::last_aac_encoder_record().messages;
    const std::vector<unsigned> expected = {MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, MFT_MESSAGE_NOTIFY_START_OF_STREAM};
    EXPECT_EQ(messages, expected) << "no flush: every sample fed stays in the stream";
    EXPECT_EQ(encoder->frames_fed(), fed);
    // The frames count on from the first one, 21,333.33 µs apart, truncated.
    ASSERT_GE(recorder.frames.size(), 3u);
    EXPECT_EQ(recorder.frames[0].capture_us, t0);
    EXPECT_EQ(recorder.frames[1].capture_us, t0 + 21'333);
    EXPECT_EQ(recorder.frames[2].capture_us, t0 + 42'666);
    // A chunk of no frames does nothing.
    ASSERT_TRUE(send::encode_sound_block(*encoder, {{}, 1, 0}, recorder.sink()));
    EXPECT_EQ(encoder->timeline.start_us, t0 + 150'000);

    // Sound left out while the sender did not stream: the next chunk is placed
    // at its own time at once.
    const std::uint64_t place = encoder->timeline.start_us + fed * 1'000'000 / 48000;
    send::skip_sound(*encoder);
    chunk_at(place + 2'000'000);
    EXPECT_EQ(encoder->timeline.start_us, t0 + 150'000 + 2'000'000);
    chunk_at(place + 2'010'000);
    EXPECT_EQ(encoder->timeline.start_us, t0 + 150'000 + 2'000'000);
    EXPECT_EQ(encoder->frames_fed(), fed);
}

// A sound device whose clock runs 0.2 % fast against the capture clock: its
// samples would run ahead of the pictures without end; the time line steps
// back in steps shorter than a frame, so the stamps still rise.
TEST_F(AacEncoderUse, SoundRunningAheadOfTheCaptureClockIsHeldNearIt) {
    constexpr std::uint32_t kRate = 48000;
    constexpr std::uint32_t kChunk = 1024;
    constexpr std::uint64_t kT0 = 20'000'000;
    auto encoder = open_aac_encoder(kRate, 1);
    ASSERT_TRUE(encoder) << encoder.error();
    Recorder recorder;
    const std::vector<float> samples(kChunk, 0.1f);
    std::uint64_t time_us = kT0;
    std::uint64_t most_ahead = 0;
    for (std::uint64_t k = 0; k < 30 * kRate / kChunk; ++k) {
        // 1,024 samples take 21,333 µs of the device's clock, 21,290 of the capture clock.
        time_us = kT0 + k * kChunk * 998'000 / kRate;
        ASSERT_TRUE(send::encode_sound_block(*encoder, {samples, time_us, kChunk}, recorder.sink()));
        const send::SoundTimeline& t = encoder->timeline;
        const std::uint64_t place = t.start_us + (t.samples_since_start - kChunk) * 1'000'000 / kRate;
        if (k * kChunk >= 5 * kRate) most_ahead = std::max(most_ahead, place > time_us ? place - time_us : 0);
    }
    EXPECT_LT(most_ahead, 25'000u) << "30 s at 0.2 % would be 60 ms ahead";
    ASSERT_GT(recorder.frames.size(), 1000u);
    for (std::size_t k = 1; k < recorder.frames.size(); ++k) {
        ASSERT_GT(recorder.frames[k].capture_us, recorder.frames[k - 1].capture_us) << "frame " << k;
    }
    EXPECT_EQ(encoder->frames_fed(), 30 * kRate / kChunk * kChunk) << "no sample left out";
}

// The source's sound stops for a while: either the sound of that time is lost
// (a gap), or it is held up and then comes in a rush. Chunks are OBS's 1,024
// samples, stamped as the capture callback stamps them, a few milliseconds late.
struct Stall {
    const char* name;
    std::uint64_t length_us;
    bool lost;
};

class SoundStall : public AacEncoderUse, public testing::WithParamInterface<Stall> {};

TEST_P(SoundStall, StampsRiseAndLipSyncComesBackWithinASecond) {
    const Stall stall = GetParam();
    constexpr std::uint32_t kRate = 48000;
    constexpr std::uint32_t kChunk = 1024;
    constexpr std::uint64_t kT0 = 50'000'000;
    constexpr std::uint64_t kStallAt = kT0 + 1'500'000;
    constexpr std::uint64_t kEnd = kT0 + 4'500'000;
    constexpr std::uint64_t kMarkEvery = 500'000;
    constexpr std::uint64_t kMarkUs = 10'000;
    // Silence with a 10 ms tone at every half second of the sound's true time.
    auto signal = [](std::uint64_t true_us) {
        const std::uint64_t into = (true_us - kT0) % kMarkEvery;
        return into < kMarkUs ? static_cast<float>(0.6 * std::sin(2 * M_PI * 1000.0 * into / 1e6)) : 0.0f;
    };
    auto encoder = open_aac_encoder(kRate, 1);
    ASSERT_TRUE(encoder) << encoder.error();
    Recorder recorder;
    std::uint64_t fed = 0;
    for (std::uint64_t k = 0;; ++k) {
        const std::uint64_t true_us = kT0 + k * kChunk * 1'000'000 / kRate;
        if (true_us >= kEnd) break;
        const bool stalled = true_us >= kStallAt && true_us < kStallAt + stall.length_us;
        if (stalled && stall.lost) continue;
        std::uint64_t callback_us = true_us + kChunk * 1'000'000 / kRate + (k * 7919 % 4) * 1000;
        // Held up: called all at once when the stall ends.
        if (stalled) callback_us = kStallAt + stall.length_us + (k % 8) * 100;
        std::vector<float> samples(kChunk);
        for (std::uint32_t i = 0; i < kChunk; ++i) samples[i] = signal(true_us + std::uint64_t{i} * 1'000'000 / kRate);
        const send::SoundChunk chunk{samples, callback_us - kChunk * 1'000'000 / kRate, kChunk};
        auto done = send::encode_sound_block(*encoder, chunk, recorder.sink());
        ASSERT_TRUE(done) << done.error();
        fed += kChunk;
    }
    ASSERT_TRUE(send::drain_sound_encoder(*encoder, recorder.sink()));

    ASSERT_GT(recorder.frames.size(), 100u);
    for (std::size_t k = 1; k < recorder.frames.size(); ++k) {
        EXPECT_GT(recorder.frames[k].capture_us, recorder.frames[k - 1].capture_us) << "frame " << k;
    }
    const auto record = platform::last_aac_encoder_record();
    EXPECT_EQ(std::count(record.messages.begin(), record.messages.end(), unsigned{MFT_MESSAGE_COMMAND_FLUSH}), 0);
    EXPECT_GE(record.frames_in_stream, fed) << "every sample captured was encoded";

    // Decoded by ffmpeg, each frame's 1,024 samples from its stamp on: where each
    // tone starts on the stamps' clock, against when it was captured.
    const auto dir = send_scratch_dir();
    const std::string adts = adts_of(recorder.frames, kRate, 1);
    write_bytes(dir / "stall.aac", Bytes(adts.begin(), adts.end()));
    const auto decoded = floats_of(run_process({"/usr/bin/ffmpeg", "-v", "error", "-f", "aac", "-i",
                                                (dir / "stall.aac").string(), "-f", "f32le", "pipe:1"})
                                       .output);
    ASSERT_GE(decoded.size(), recorder.frames.size() * kChunk / 2);
    struct Heard {
        std::uint64_t stamp_us;
        std::uint64_t captured_us;
    };
    std::vector<Heard> heard;
    for (std::size_t i = 0; i < decoded.size() && i / kChunk < recorder.frames.size(); ++i) {
        if (std::fabs(decoded[i]) < 0.3f) continue;
        const std::uint64_t stamp = recorder.frames[i / kChunk].capture_us + (i % kChunk) * 1'000'000 / kRate;
        if (heard.empty() || stamp > heard.back().stamp_us + kMarkEvery / 2) {
            heard.push_back({stamp, 0});
        }
        i += kMarkUs * kRate / 1'000'000;  // past this tone
    }
    ASSERT_GE(heard.size(), 4u);
    // Before the stall the tones are heard by the encoder's delay and the callback's lateness.
    const std::int64_t undisturbed = static_cast<std::int64_t>(heard[0].stamp_us - kT0);
    EXPECT_GT(undisturbed, 15'000) << "the encoder's 1,024-sample delay";
    EXPECT_LT(undisturbed, 30'000);
    const std::uint64_t stall_stamp = recorder.frames[0].capture_us + (kStallAt - kT0);
    int checked = 0;
    for (const Heard& h : heard) {
        if (h.stamp_us < stall_stamp + stall.length_us + 1'000'000) continue;
        // The tone nearest to where it is heard, by the undisturbed delay.
        const std::uint64_t guess = h.stamp_us - static_cast<std::uint64_t>(undisturbed) - kT0;
        const std::uint64_t captured = kT0 + (guess + kMarkEvery / 2) / kMarkEvery * kMarkEvery;
        const std::int64_t lip_sync = static_cast<std::int64_t>(h.stamp_us - captured);
        EXPECT_NEAR(lip_sync, undisturbed, 5'000) << "tone captured at " << captured - kT0 << " us";
        ++checked;
    }
    EXPECT_GE(checked, 3);
}

INSTANTIATE_TEST_SUITE_P(Sound, SoundStall,
                         testing::Values(Stall{"Lost150ms", 150'000, true}, Stall{"Lost300ms", 300'000, true},
                                         Stall{"HeldUp150ms", 150'000, false}, Stall{"HeldUp300ms", 300'000, false}),
                         [](const testing::TestParamInfo<Stall>& info) { return std::string(info.param.name); });

TEST_F(AacEncoderUse, ATransformThatKeepsGivingNothingEndsTheLoopWithAnError) {
    auto encoder = open_aac_encoder(48000, 1);
    ASSERT_TRUE(encoder);
    platform::set_aac_encoder_empty_outputs(true);
    Recorder recorder;
    const std::vector<float> samples(1024, 0.2f);
    auto fed = send::encode_sound_block(*encoder, {samples, 1'000'000, 1024}, recorder.sink());
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().rfind("AAC encoding failed: ", 0), 0u) << fed.error();
}

TEST_F(AacEncoderUse, RefusedFormatsAndAFailedOpenLeaveNothingBehind) {
    EXPECT_EQ(open_aac_encoder(32000, 2).error(), "sound at 32000 Hz is not sent on Windows (use 44.1 or 48 kHz)");
    EXPECT_EQ(open_aac_encoder(48000, 6).error(), "sound with 6 channels is not sent");
    EXPECT_EQ(platform::com_entries_on_this_thread(), 0) << "refused before COM is touched";

    platform::set_class_missing(CLSID_AACMFTEncoder, true);
    auto missing = open_aac_encoder(48000, 2);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("Windows has no AAC encoder (an N edition needs the Media Feature Pack): ", 0), 0u);
    expect_nothing_left();
    platform::set_class_missing(CLSID_AACMFTEncoder, false);

    platform::set_export_missing(L"mfplat.dll", "MFCreateAlignedMemoryBuffer", true);
    EXPECT_EQ(open_aac_encoder(48000, 2).error(), "mfplat.dll has no MFCreateAlignedMemoryBuffer");
    expect_nothing_left();
    platform::restore_libraries();

    platform::set_library_missing(L"mfplat.dll", true);
    EXPECT_EQ(open_aac_encoder(44100, 1).error().rfind("Windows has no Media Foundation", 0), 0u);
    expect_nothing_left();
}

}  // namespace
}  // namespace corvantine::test
