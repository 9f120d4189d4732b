// Sound of the camera source as OBS receives it: through a source's audio
// capture callback in real libobs (stereo at 48 kHz, planar float).

#include "plugin/source/output_sound.h"

#include <gtest/gtest.h>
#include <obs-module.h>

#include <mutex>
#include <vector>

#include "obs_host.h"

namespace corvantine::plugin {
namespace {

// Collects what libobs passes to the audio capture callback. The test sizes planes to two before
// the callback is registered, and the callback fills only that many channels. The mutex keeps the
// callback's appends apart from the test thread's reads.
struct Captured {
    std::mutex lock;
    std::vector<std::vector<float>> planes;  // per OBS channel
    // Matches the audio capture callback signature, with self being the pointer given at
    // registration. Each plane is read as planar float, and exactly audio->frames values are
    // appended, so several deliveries for one chunk join up in order.
    static void on(void* self, obs_source_t*, const audio_data* audio, bool) {
        auto* c = static_cast<Captured*>(self);
        std::lock_guard<std::mutex> hold(c->lock);
        for (std::size_t ch = 0; ch < c->planes.size(); ++ch) {
            const auto* values = reinterpret_cast<const float*>(audio->data[ch]);
            c->planes[ch].insert(c->planes[ch].end(), values, values + audio->frames);
        }
    }
};

// A minimal audio input type, registered only so obs_source_create_private has a type to build.
// create hands back a non-null token that nothing dereferences, so destroy has nothing to free.
obs_source_info sound_probe_info() {
    obs_source_info info{};
    info.id = "corvantine_test_sound_source";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_AUDIO;
    info.get_name = [](void*) { return "sound probe"; };
    info.create = [](obs_data_t*, obs_source_t*) -> void* { return reinterpret_cast<void*>(1); };
    info.destroy = [](void*) {};
    return info;
}

// samples holds channels values per frame. pad is a count of silent frames put before the chunk
// and trim a count of frames dropped from its front. For example, "stereo trimmed" has frames
// (0.1,0.2), (0.3,0.4) and (0.5,0.6); trimming 2 leaves only (0.5,0.6).
struct SoundCase {
    const char* what;
    std::uint32_t channels;
    std::vector<float> samples;  // interleaved
    std::uint64_t pad, trim;
    std::vector<float> left, right;  // as OBS's two channels receive them
};

// Each case feeds one interleaved chunk through output_sound and compares what libobs delivered on
// its two planar channels, so both the deinterleaving and the pad and trim arithmetic are checked
// against real libobs.
TEST(OutputSound, MonoAndStereoWithPadAndTrim) {
    test::ObsHost::get();
    // Static, so the struct and its string literals stay alive for the whole process, however long
    // libobs refers to them.
    static const obs_source_info info = sound_probe_info();
    obs_register_source(&info);
    // Padded stereo traced: 2 frames with pad 3 give 3 zeros and then 0.5 and 0.25 on the left.
    // Trimmed mono: 3 frames with trim 1 give 0.2 and 0.3 on both sides.
    const SoundCase cases[] = {
        {"stereo as it is", 2, {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}, 0, 0, {0.1f, 0.2f, 0.3f}, {-0.1f, -0.2f, -0.3f}},
        {"stereo padded", 2, {0.5f, -0.5f, 0.25f, -0.25f}, 3, 0, {0, 0, 0, 0.5f, 0.25f}, {0, 0, 0, -0.5f, -0.25f}},
        {"stereo trimmed", 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 0, 2, {0.5f}, {0.6f}},
        // OBS copies a mono channel to both sides.
        {"mono", 1, {0.4f, 0.2f}, 0, 0, {0.4f, 0.2f}, {0.4f, 0.2f}},
        {"mono padded", 1, {0.8f}, 2, 0, {0, 0, 0.8f}, {0, 0, 0.8f}},
        {"mono trimmed", 1, {0.1f, 0.2f, 0.3f}, 0, 1, {0.2f, 0.3f}, {0.2f, 0.3f}},
    };
    // Each case gets its own private source and its own Captured, so one case's sound never
    // reaches another's planes.
    for (const SoundCase& c : cases) {
        obs_source_t* source = obs_source_create_private(info.id, "sound", nullptr);
        ASSERT_NE(source, nullptr);
        Captured captured;
        captured.planes.resize(2);
        obs_source_add_audio_capture_callback(source, Captured::on, &captured);
        {
            // The block ends the state before the callback is removed and the planes are read.
            CameraState state(source, 16'667, {});
            // None of these 9.0 values is among the expected samples, so any stale scratch content
            // that reached OBS would fail the case.
            std::vector<float> scratch(7, 9.0f);  // left over from an earlier chunk
            // use is set, and pad and trim come from the case.
            protocol::SoundPlacement placement{true, 1'000'000'000, c.pad, c.trim};
            output_sound(state, c.samples.data(), c.samples.size(), c.channels, 48000, placement, scratch);
        }
        obs_source_remove_audio_capture_callback(source, Captured::on, &captured);
        std::lock_guard<std::mutex> hold(captured.lock);
        // A length mismatch stops the case here, before the loop indexes past the captured data.
        ASSERT_EQ(captured.planes[0].size(), c.left.size()) << c.what;
        for (std::size_t i = 0; i < c.left.size(); ++i) {
            // The 1e-4 tolerance absorbs float rounding on the way through libobs rather than
            // requiring bit-exact samples.
            EXPECT_NEAR(captured.planes[0][i], c.left[i], 1e-4) << c.what << " left " << i;
            EXPECT_NEAR(captured.planes[1][i], c.right[i], 1e-4) << c.what << " right " << i;
        }
        test::ObsHost::release_and_wait(source);
    }
}

// The longest pad the sound pacer gives, before the longest chunk, fits the
// room reserved for the scratch: a late chunk never grows it while sound plays.
TEST(OutputSound, ScratchRoomTakesTheLongestPad) {
    test::ObsHost::get();
    static const obs_source_info info = sound_probe_info();
    obs_register_source(&info);
    obs_source_t* source = obs_source_create_private(info.id, "sound", nullptr);
    ASSERT_NE(source, nullptr);
    // The check runs at several rates because the longest pad in frames grows with the rate.
    for (const std::uint32_t rate : {8000u, 44100u, 48000u, 96000u}) {
        protocol::SoundPacer pacer(rate);
        // With next_ns set, a chunk due just under kResyncNs after it is the latest one still
        // paced rather than resynced, and so gets the largest pad.
        pacer.next_ns = 1'000'000'000;
        const protocol::SoundPlacement placement =
            protocol::pace_sound(pacer, *pacer.next_ns + protocol::SoundPacer::kResyncNs - 1, kMostChunkFrames);
        ASSERT_TRUE(placement.use) << rate;
        // At least half a second of silence; at 48000 Hz that is 24000 frames or more.
        ASSERT_GE(placement.pad, rate / 2) << rate;
        std::vector<float> scratch;
        // Reserves exactly the room the module sets aside for this rate. The buffer's address is
        // remembered to show that output_sound never reallocates it.
        scratch.reserve(sound_scratch_values(rate));
        const float* room = scratch.data();
        // A stereo chunk of the longest length, two interleaved values per frame.
        const std::vector<float> chunk(2 * kMostChunkFrames, 0.5f);
        {
            CameraState state(source, 16'667, {});
            output_sound(state, chunk.data(), chunk.size(), 2, rate, placement, scratch);
        }
        // Scratch ends up holding the padded chunk interleaved: two values for each pad frame and
        // each chunk frame.
        EXPECT_EQ(scratch.size(), 2 * (placement.pad + kMostChunkFrames)) << rate;
        // An unchanged data pointer means the reserved room was large enough and no reallocation
        // happened.
        EXPECT_EQ(scratch.data(), room) << rate;
    }
    test::ObsHost::release_and_wait(source);
}

}  // namespace
}  // namespace corvantine::plugin
