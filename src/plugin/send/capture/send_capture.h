#pragma once
// The active send filter's capture on OBS's graphics thread: once per new OBS
// frame, the parent drawn into a free shared texture and handed to the worker.
// Every wait here is zero: a picture that finds no room is dropped.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Windows' headers before libobs's, as mingw-w64 needs.
#include <windows.h>

#include <obs.h>

#include "common/obs_gaps.h"
#include "common/result.h"
#include "plugin/send/capture/captured_frame.h"
#include "plugin/send/capture/texture_exchange.h"
#include "plugin/send/filter/send_state.h"

namespace corvantine::send {

struct DrawResources {
    gs_texrender_t* texrender = nullptr;
    std::array<gs_texture_t*, 3> textures{};
    bool failed = false;  // the last keyed-mutex call on OBS's side failed
};

struct SendCapture {
    SendCapture(obs_source_t* parent, std::shared_ptr<SendState> state) : parent(parent), state(std::move(state)) {}

    obs_source_t* const parent;  // not referenced
    std::uint64_t last_frame_time = 0;
    std::shared_ptr<TextureExchange> exchange;
    const std::shared_ptr<SendState> state;  // its park token wakes the worker
    std::array<std::optional<CapturedFrame>, 3> pending{};  // oldest first
    std::optional<DrawResources> draw;
    std::uint32_t frame_counter = 0;
};

// The data of OBS's main-rendered callback is the SendCapture.
void send_main_rendered(void* capture);
void capture_send_frame(SendCapture& capture);
void flush_captured_frames(SendCapture& capture);
void release_draw_resources(SendCapture& capture);

// Inside the graphics context.
Result<DrawResources, std::string> create_send_textures(TextureExchange& exchange);
void destroy_draw_resources(DrawResources& draw);
bool draw_send_slot(DrawResources& draw, obs_source_t* parent, std::size_t slot, std::uint32_t width,
                    std::uint32_t height);
bool draw_parent_1080p(gs_texrender_t* texrender, obs_source_t* parent, std::uint32_t width, std::uint32_t height);

}  // namespace corvantine::send
