/*
 * Starts libobs once, at 1920x1080, 60 frames a second and NV12 output over an X display with EGL,
 * then registers an asynchronous video input whose callbacks keep no state and puts a private
 * instance of it on output channel 0. The setup lambda initializes a function-local static, so it
 * runs a single time: later calls get the same source, or the same nullptr if any step failed, and
 * a failed start is never tried again.
 */
#include "obs_bench_source.h"

#include <obs-nix-platform.h>

#include <cstdlib>

// Last: Xlib defines names such as Status as macros.
#include <X11/Xlib.h>

namespace corvantine::bench {
namespace {

// The source pointer itself serves as the instance data, since the source keeps nothing of its
// own, so destroy_nothing has nothing to free.
void* create_nothing(obs_data_t*, obs_source_t* source) { return source; }
void destroy_nothing(void*) {}
const char* bench_name(void*) { return "bench"; }

}  // namespace

obs_source_t* obs_bench_source() {
    static obs_source_t* source = []() -> obs_source_t* {
        // The last argument 0 keeps any value already in the environment; it is set before the
        // display opens and the graphics start.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) return nullptr;
        obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
        obs_set_nix_platform_display(display);
        if (!obs_startup("en-US", nullptr, nullptr)) return nullptr;
        obs_video_info video = {};
        video.graphics_module = "libobs-opengl";
        video.fps_num = 60;
        video.fps_den = 1;
        video.base_width = video.output_width = 1920;
        video.base_height = video.output_height = 1080;
        video.output_format = VIDEO_FORMAT_NV12;
        video.gpu_conversion = true;
        video.colorspace = VIDEO_CS_709;
        video.range = VIDEO_RANGE_PARTIAL;
        video.scale_type = OBS_SCALE_BILINEAR;
        if (obs_reset_video(&video) != OBS_VIDEO_SUCCESS) return nullptr;
        obs_source_info info = {};
        info.id = "corvantine_bench_async_source";
        info.type = OBS_SOURCE_TYPE_INPUT;
        info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
        info.get_name = bench_name;
        info.create = create_nothing;
        info.destroy = destroy_nothing;
        obs_register_source(&info);
        obs_source_t* s = obs_source_create_private("corvantine_bench_async_source", "bench", nullptr);
        obs_source_set_async_unbuffered(s, true);
        // Channel 0 puts the source in the output, so OBS takes and recycles its frames each tick.
        obs_set_output_source(0, s);
        return s;
    }();
    return source;
}

}  // namespace corvantine::bench
