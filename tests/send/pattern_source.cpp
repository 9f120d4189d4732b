#include "pattern_source.h"

#include <obs-module.h>
#include <util/platform.h>

#include <array>
#include <atomic>
#include <cmath>
#include <thread>

namespace corvantine::test {

namespace {

struct Bar {
    float r, g, b;
};
constexpr std::array<Bar, 8> kBars{{{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                    {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0.25f, 0.25f, 0.25f}}};

struct Pattern {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    obs_source_t* source = nullptr;
    std::atomic<bool> stop{false};
    std::thread tone;
};

// 10 ms of the tone every 10 ms, stamped on OBS's clock.
void play_tone(Pattern* pattern) {
    constexpr std::uint32_t kRate = 48000;
    constexpr std::uint32_t kFrames = 480;
    std::array<float, kFrames> samples{};
    const std::uint64_t start = os_gettime_ns();
    for (std::uint64_t block = 0; !pattern->stop.load(); ++block) {
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            const double t = static_cast<double>(block * kFrames + i) / kRate;
            samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * kToneHz * t));
        }
        obs_source_audio audio{};
        audio.data[0] = reinterpret_cast<const std::uint8_t*>(samples.data());
        audio.data[1] = reinterpret_cast<const std::uint8_t*>(samples.data());
        audio.frames = kFrames;
        audio.speakers = SPEAKERS_STEREO;
        audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
        audio.samples_per_sec = kRate;
        audio.timestamp = start + block * 10'000'000;
        obs_source_output_audio(pattern->source, &audio);
        const std::uint64_t next = start + (block + 1) * 10'000'000;
        const std::uint64_t now = os_gettime_ns();
        if (next > now) os_sleepto_ns(next);
    }
}

void* pattern_create(obs_data_t* settings, obs_source_t* source) {
    auto* pattern = new Pattern;
    pattern->width = static_cast<std::uint32_t>(obs_data_get_int(settings, "width"));
    pattern->height = static_cast<std::uint32_t>(obs_data_get_int(settings, "height"));
    pattern->source = source;
    if (obs_data_get_bool(settings, "tone")) pattern->tone = std::thread(play_tone, pattern);
    return pattern;
}

void pattern_destroy(void* data) {
    auto* pattern = static_cast<Pattern*>(data);
    pattern->stop.store(true);
    if (pattern->tone.joinable()) pattern->tone.join();
    delete pattern;
}

std::uint32_t pattern_width(void* data) { return static_cast<Pattern*>(data)->width; }
std::uint32_t pattern_height(void* data) { return static_cast<Pattern*>(data)->height; }

void pattern_render(void* data, gs_effect_t*) {
    auto* pattern = static_cast<Pattern*>(data);
    gs_effect_t* solid = obs_get_base_effect(OBS_EFFECT_SOLID);
    gs_eparam_t* color = gs_effect_get_param_by_name(solid, "color");
    const std::uint32_t bar = pattern->width / 8;
    for (std::size_t i = 0; i < kBars.size(); ++i) {
        vec4 value;
        vec4_set(&value, kBars[i].r, kBars[i].g, kBars[i].b, 1.0f);
        gs_effect_set_vec4(color, &value);
        const std::uint32_t x = static_cast<std::uint32_t>(i) * bar;
        const std::uint32_t w = i + 1 == kBars.size() ? pattern->width - x : bar;
        gs_matrix_push();
        gs_matrix_translate3f(static_cast<float>(x), 0.0f, 0.0f);
        while (gs_effect_loop(solid, "Solid")) gs_draw_sprite(nullptr, 0, w, pattern->height);
        gs_matrix_pop();
    }
}

}  // namespace

void register_pattern_source() {
    static const bool registered = [] {
        obs_source_info info{};
        info.id = kPatternSourceId;
        info.type = OBS_SOURCE_TYPE_INPUT;
        info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_CUSTOM_DRAW;
        info.get_name = [](void*) { return "Send test pattern"; };
        info.create = pattern_create;
        info.destroy = pattern_destroy;
        info.get_width = pattern_width;
        info.get_height = pattern_height;
        info.video_render = pattern_render;
        obs_register_source(&info);
        info.id = kSilentPatternSourceId;
        info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
        obs_register_source(&info);
        return true;
    }();
    (void)registered;
}

namespace {

obs_source_t* create_of(const char* id, std::uint32_t width, std::uint32_t height, bool tone) {
    register_pattern_source();
    obs_data_t* settings = obs_data_create();
    obs_data_set_int(settings, "width", width);
    obs_data_set_int(settings, "height", height);
    obs_data_set_bool(settings, "tone", tone);
    obs_source_t* source = obs_source_create_private(id, "pattern", settings);
    obs_data_release(settings);
    return source;
}

}  // namespace

obs_source_t* create_pattern_source(std::uint32_t width, std::uint32_t height, bool tone) {
    return create_of(kPatternSourceId, width, height, tone);
}

obs_source_t* create_silent_pattern_source(std::uint32_t width, std::uint32_t height) {
    return create_of(kSilentPatternSourceId, width, height, false);
}

std::vector<std::uint8_t> pattern_luma(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> luma(std::size_t{width} * height);
    const std::uint32_t bar = width / 8;
    for (std::uint32_t x = 0; x < width; ++x) {
        const Bar& c = kBars[std::min<std::uint32_t>(x / bar, 7)];
        const double y = 16.0 + 219.0 * (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b);
        const auto value = static_cast<std::uint8_t>(std::lround(y));
        for (std::uint32_t row = 0; row < height; ++row) luma[std::size_t{row} * width + x] = value;
    }
    return luma;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

}  // namespace corvantine::test
