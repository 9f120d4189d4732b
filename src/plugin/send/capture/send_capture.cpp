#include "plugin/send/capture/send_capture.h"

#include <algorithm>

#include "plugin/send/capture/frame_stride.h"
#include "plugin/send/capture/placement.h"

namespace corvantine::send {

namespace {

std::uint16_t capped_size(std::uint32_t size, std::uint32_t base) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::min(size, base), 65535));
}

void clear_capture_busy(SendCapture& capture, const CapturedFrame& frame) {
    if (capture.exchange && capture.exchange->generation == frame.generation) {
        capture.exchange->busy[frame.texture_slot].store(false);
    }
}

bool retired(const SendCapture& capture) {
    return capture.exchange &&
           capture.exchange->generation <= capture.state->retired_generation.load(std::memory_order_relaxed);
}

bool draw_send_frame(SendCapture& capture, std::size_t slot, std::uint32_t width, std::uint32_t height) {
    if (!capture.draw) {
        if (!capture.exchange) return false;
        auto made = create_send_textures(*capture.exchange);
        if (!made) {
            set_cannot_draw(*capture.state, made.error());
            return false;
        }
        capture.draw = std::move(*made);
    }
    const bool drawn = draw_send_slot(*capture.draw, capture.parent, slot, width, height);
    if (capture.draw->failed) {
        capture.state->broken_generation.store(capture.exchange->generation, std::memory_order_relaxed);
    }
    return drawn;
}

}  // namespace

void send_main_rendered(void* data) {
    auto* capture = static_cast<SendCapture*>(data);
    obs_source_t* parent = obs_source_get_ref(capture->parent);
    if (parent == nullptr) return;
    capture_send_frame(*capture);
    obs_source_release(parent);
}

void capture_send_frame(SendCapture& capture) {
    SendState& state = *capture.state;
    const std::uint64_t t = obs_get_video_frame_time();
    if (t == capture.last_frame_time) return;
    capture.last_frame_time = t;

    if (capture.pending[0]) flush_captured_frames(capture);
    if (!capture.pending[0] && retired(capture)) release_draw_resources(capture);

    if (!state.active.load(std::memory_order_relaxed)) return;
    if (gs_get_device_type() != GS_DEVICE_DIRECT3D_11) {
        set_cannot_draw(state, "OBS draws with a renderer other than Direct3D 11");
        return;
    }
    const std::uint32_t width = obs_source_get_width(capture.parent);
    const std::uint32_t height = obs_source_get_height(capture.parent);
    const std::uint32_t base_width = obs_source_get_base_width(capture.parent);
    const std::uint32_t base_height = obs_source_get_base_height(capture.parent);
    if (width == 0 || height == 0 || base_width == 0 || base_height == 0) {
        state.has_picture.store(false, std::memory_order_relaxed);
        return;
    }
    state.has_picture.store(true, std::memory_order_relaxed);
    if (!state.wanted.load(std::memory_order_relaxed)) return;

    const FrameStride stride = send_frame_stride(obs_get_frame_interval_ns());
    capture.frame_counter += 1;
    if (capture.frame_counter % stride.every != 0) return;

    std::size_t pending_slot = 0;
    if (!capture.pending[0]) {
        if (auto published = state.published_exchange.exchange(nullptr)) {
            release_draw_resources(capture);
            capture.exchange = std::move(published);
        }
    } else if (!capture.pending[1]) {
        pending_slot = 1;
    } else if (!capture.pending[2]) {
        pending_slot = 2;
    } else {
        return;
    }
    if (!capture.exchange || retired(capture)) return;

    TextureExchange& exchange = *capture.exchange;
    std::size_t texture = 0;
    while (texture < 3 && exchange.busy[texture].load()) ++texture;
    if (texture == 3) return;
    if (exchange.busy[texture].exchange(true)) return;

    const bool parent_active = obs_source_active(capture.parent);
    if (draw_send_frame(capture, texture, width, height)) {
        capture.pending[pending_slot] =
            CapturedFrame{texture,          t / 1000,
                          exchange.generation, capped_size(width, base_width),
                          capped_size(height, base_height), stride.fps,
                          parent_active};
    } else if (capture.exchange.get() == &exchange) {
        exchange.busy[texture].store(false);
    }
    flush_captured_frames(capture);
}

void flush_captured_frames(SendCapture& capture) {
    SendState& state = *capture.state;
    const bool taking = state.active.load(std::memory_order_relaxed) && state.wanted.load(std::memory_order_relaxed);
    for (auto& slot : capture.pending) {
        if (!slot) continue;
        if (!taking || !state.frame_ring.push(*slot)) {
            clear_capture_busy(capture, *slot);
        } else {
            state.park.unpark();
        }
        slot.reset();
    }
}

void release_draw_resources(SendCapture& capture) {
    if (capture.draw) {
        destroy_draw_resources(*capture.draw);
        capture.draw.reset();
    }
    capture.exchange.reset();
}

void destroy_draw_resources(DrawResources& draw) {
    if (draw.texrender != nullptr) gs_texrender_destroy(draw.texrender);
    draw.texrender = nullptr;
    for (auto*& texture : draw.textures) {
        if (texture != nullptr) gs_texture_destroy(texture);
        texture = nullptr;
    }
}

bool draw_send_slot(DrawResources& draw, obs_source_t* parent, std::size_t slot, std::uint32_t width,
                    std::uint32_t height) {
    gs_texture_t* texture = draw.textures[slot];
    int r = gs_texture_acquire_sync(texture, 0, 0);
    // A picture the encoder never consumed is taken back.
    if (r > 0) r = gs_texture_acquire_sync(texture, 1, 0);
    if (r != 0) {
        draw.failed = r < 0;
        return false;
    }
    if (draw_parent_1080p(draw.texrender, parent, width, height)) {
        gs_copy_texture(texture, gs_texrender_get_texture(draw.texrender));
        r = gs_texture_release_sync(texture, 1);
        draw.failed = r != 0;
        return r == 0;
    }
    r = gs_texture_release_sync(texture, 0);
    draw.failed = r != 0;
    return false;
}

bool draw_parent_1080p(gs_texrender_t* texrender, obs_source_t* parent, std::uint32_t width, std::uint32_t height) {
    gs_texrender_reset(texrender);
    if (!gs_texrender_begin_with_color_space(texrender, 1920, 1080, GS_CS_SRGB)) return false;
    vec4 black;
    vec4_set(&black, 0.0f, 0.0f, 0.0f, 1.0f);
    gs_clear(GS_CLEAR_COLOR, &black, 0.0f, 0);
    const Placement place = send_placement(width, height);
    gs_ortho(0.0f, static_cast<float>(width), 0.0f, static_cast<float>(height), -100.0f, 100.0f);
    gs_set_viewport(static_cast<int>(place.x), static_cast<int>(place.y), static_cast<int>(place.width),
                    static_cast<int>(place.height));
    gs_blend_state_push();
    gs_reset_blend_state();
    obs_source_video_render(parent);
    gs_blend_state_pop();
    gs_texrender_end(texrender);
    return true;
}

}  // namespace corvantine::send
