#include "picture_source.h"

namespace corvantine::test {

namespace {

struct Picture {
    std::uint32_t width;
    std::uint32_t height;
};
void* picture_create(obs_data_t* settings, obs_source_t*) {
    return new Picture{static_cast<std::uint32_t>(obs_data_get_int(settings, "width")),
                       static_cast<std::uint32_t>(obs_data_get_int(settings, "height"))};
}
void picture_destroy(void* data) { delete static_cast<Picture*>(data); }
std::uint32_t picture_width(void* data) { return static_cast<Picture*>(data)->width; }
std::uint32_t picture_height(void* data) { return static_cast<Picture*>(data)->height; }
void picture_render(void* data, gs_effect_t*) {
    auto* picture = static_cast<Picture*>(data);
    gs_effect_t* solid = obs_get_base_effect(OBS_EFFECT_SOLID);
    vec4 white;
    vec4_set(&white, 1.0f, 1.0f, 1.0f, 1.0f);
    gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), &white);
    while (gs_effect_loop(solid, "Solid")) gs_draw_sprite(nullptr, 0, picture->width, picture->height);
}

void register_picture_source() {
    static const bool registered = [] {
        obs_source_info info{};
        info.id = "send_test_picture";
        info.type = OBS_SOURCE_TYPE_INPUT;
        info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
        info.get_name = [](void*) { return "Send test picture"; };
        info.create = picture_create;
        info.destroy = picture_destroy;
        info.get_width = picture_width;
        info.get_height = picture_height;
        info.video_render = picture_render;
        obs_register_source(&info);
        return true;
    }();
    (void)registered;
}

}  // namespace

obs_source_t* create_picture_source(std::uint32_t width, std::uint32_t height) {
    register_picture_source();
    obs_data_t* settings = obs_data_create();
    obs_data_set_int(settings, "width", width);
    obs_data_set_int(settings, "height", height);
    obs_source_t* source = obs_source_create_private("send_test_picture", "picture", settings);
    obs_data_release(settings);
    return source;
}

}  // namespace corvantine::test
