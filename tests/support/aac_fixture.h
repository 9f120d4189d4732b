#pragma once
// AAC-LC streams made by ffmpeg at test time, a different tone per channel,
// and the same stream decoded by faad as an independent reference.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/run_process.h"

namespace corvantine::test {

struct AacStream {
    std::uint32_t sample_rate = 0;
    std::uint8_t channels = 0;
    std::vector<std::uint8_t> audio_specific_config;
    std::vector<std::vector<std::uint8_t>> frames;  // raw AAC, one access unit each
    std::string adts;  // the whole stream as ffmpeg wrote it
};

// The tone of each channel: 440 Hz on the first, 1000 Hz on the second.
inline double channel_tone(unsigned channel) { return channel == 0 ? 440.0 : 1000.0; }

// One second of sound encoded by ffmpeg as ADTS, split into raw frames.
inline AacStream make_aac_stream(std::uint32_t sample_rate, std::uint8_t channels) {
    AacStream stream;
    stream.sample_rate = sample_rate;
    stream.channels = channels;
    const std::string rate = std::to_string(sample_rate);
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y"};
    for (unsigned c = 0; c < channels; ++c) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=" + std::to_string(static_cast<int>(channel_tone(c))) +
                                     ":sample_rate=" + rate + ":duration=1"});
    }
    if (channels == 2) argv.insert(argv.end(), {"-filter_complex", "[0:a][1:a]amerge=inputs=2"});
    argv.insert(argv.end(), {"-c:a", "aac", "-profile:a", "aac_low", "-b:a", "128k", "-ar", rate, "-ac",
                             std::to_string(channels), "-f", "adts", "pipe:1"});
    ProcessResult made = run_process(argv);
    if (made.exit_code != 0) return stream;
    stream.adts = std::move(made.output);
    const std::vector<std::uint8_t> bytes(stream.adts.begin(), stream.adts.end());
    for (std::size_t at = 0; at + 7 <= bytes.size();) {
        if (bytes[at] != 0xFF || (bytes[at + 1] & 0xF6) != 0xF0) break;
        const bool no_crc = bytes[at + 1] & 1;
        const std::size_t length = (bytes[at + 3] & 3u) << 11 | bytes[at + 4] << 3 | bytes[at + 5] >> 5;
        const std::size_t header = no_crc ? 7 : 9;
        if (length < header || at + length > bytes.size()) break;
        if (stream.audio_specific_config.empty()) {
            const unsigned object_type = (bytes[at + 2] >> 6) + 1;
            const unsigned rate_index = (bytes[at + 2] >> 2) & 0xF;
            const unsigned channel_config = (bytes[at + 2] & 1u) << 2 | bytes[at + 3] >> 6;
            stream.audio_specific_config = {
                static_cast<std::uint8_t>(object_type << 3 | rate_index >> 1),
                static_cast<std::uint8_t>((rate_index & 1) << 7 | channel_config << 3)};
        }
        stream.frames.emplace_back(bytes.begin() + static_cast<long>(at + header),
                                   bytes.begin() + static_cast<long>(at + length));
        at += length;
    }
    return stream;
}

// One stream per format, made once for the whole test program.
inline const AacStream& cached_aac_stream(std::uint32_t rate, std::uint8_t channels) {
    static std::map<std::pair<std::uint32_t, int>, AacStream> made;
    auto it = made.find({rate, channels});
    if (it == made.end()) it = made.emplace(std::make_pair(rate, int{channels}), make_aac_stream(rate, channels)).first;
    return it->second;
}

// The stream decoded by faad as interleaved 32-bit floats. faad reads it on its
// standard input, so no path of ours has to mean the same to it.
inline std::vector<float> faad_decode(const AacStream& stream) {
    const ProcessResult result = run_process({"/usr/bin/faad", "-q", "-w", "-f", "2", "-b", "4", "-"}, {}, stream.adts);
    std::vector<float> samples(result.output.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), result.output.data(), samples.size() * sizeof(float));
    return samples;
}

// The strength of one frequency in one channel of interleaved samples (Goertzel).
inline double tone_power(const std::vector<float>& samples, unsigned channels, unsigned channel, double frequency,
                         double sample_rate) {
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / sample_rate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = channel; i < samples.size(); i += channels) {
        const double s0 = samples[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

}  // namespace corvantine::test
