#pragma once
// The layouts of what the module hands to OBS 32.0 and takes from it, pinned so
// that a build against other libobs headers fails here instead of registering
// or reading records OBS 32.0 lays out differently. Included by obs_gaps.h, after
// the record it declares.

#include <graphics/vec4.h>
#include <obs-module.h>

#include <cstddef>
#include <type_traits>

namespace corvantine::obs_layouts {

static_assert(sizeof(void*) == 8, "the module is built for 64-bit OBS only");

// offsetof of a member of the source record, which derives from libobs 29's record
// when the headers lack OBS 32.0's members: GCC and Clang lay it out as the C
// record followed by the new members and give the offsets, but warn that the
// standard leaves offsetof of a derived record to them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
template <std::size_t Offset, std::size_t Expected>
constexpr bool at = Offset == Expected;
#define CORVANTINE_SOURCE_INFO_AT(member, offset) \
    static_assert(at<offsetof(::corvantine::ObsSourceInfo, member), offset>, "obs_source_info." #member " moved")

static_assert(sizeof(ObsSourceInfo) == 408, "OBS 32.0's obs_source_info is 408 bytes");
CORVANTINE_SOURCE_INFO_AT(id, 0);
CORVANTINE_SOURCE_INFO_AT(type, 8);
CORVANTINE_SOURCE_INFO_AT(output_flags, 12);
CORVANTINE_SOURCE_INFO_AT(get_name, 16);
CORVANTINE_SOURCE_INFO_AT(create, 24);
CORVANTINE_SOURCE_INFO_AT(destroy, 32);
CORVANTINE_SOURCE_INFO_AT(get_defaults, 56);
CORVANTINE_SOURCE_INFO_AT(get_properties, 64);
CORVANTINE_SOURCE_INFO_AT(update, 72);
CORVANTINE_SOURCE_INFO_AT(activate, 80);
CORVANTINE_SOURCE_INFO_AT(deactivate, 88);
CORVANTINE_SOURCE_INFO_AT(video_render, 120);
CORVANTINE_SOURCE_INFO_AT(filter_remove, 208);
CORVANTINE_SOURCE_INFO_AT(type_data, 216);
CORVANTINE_SOURCE_INFO_AT(icon_type, 288);
CORVANTINE_SOURCE_INFO_AT(video_get_color_space, 392);
CORVANTINE_SOURCE_INFO_AT(filter_add, 400);
#undef CORVANTINE_SOURCE_INFO_AT
#pragma GCC diagnostic pop

// The members' types, so that a callback of another signature cannot sit at the right offset.
template <typename Member, typename Expected>
constexpr bool typed = std::is_same_v<Member, Expected>;
static_assert(typed<decltype(ObsSourceInfo::id), const char*>);
static_assert(typed<decltype(ObsSourceInfo::type), obs_source_type>);
static_assert(typed<decltype(ObsSourceInfo::output_flags), uint32_t>);
static_assert(typed<decltype(ObsSourceInfo::get_name), const char* (*)(void*)>);
static_assert(typed<decltype(ObsSourceInfo::create), void* (*)(obs_data_t*, obs_source_t*)>);
static_assert(typed<decltype(ObsSourceInfo::destroy), void (*)(void*)>);
static_assert(typed<decltype(ObsSourceInfo::get_defaults), void (*)(obs_data_t*)>);
static_assert(typed<decltype(ObsSourceInfo::get_properties), obs_properties_t* (*)(void*)>);
static_assert(typed<decltype(ObsSourceInfo::update), void (*)(void*, obs_data_t*)>);
static_assert(typed<decltype(ObsSourceInfo::activate), void (*)(void*)>);
static_assert(typed<decltype(ObsSourceInfo::deactivate), void (*)(void*)>);
static_assert(typed<decltype(ObsSourceInfo::video_render), void (*)(void*, gs_effect_t*)>);
static_assert(typed<decltype(ObsSourceInfo::filter_remove), void (*)(void*, obs_source_t*)>);
static_assert(typed<decltype(ObsSourceInfo::type_data), void*>);
static_assert(typed<decltype(ObsSourceInfo::icon_type), obs_icon_type>);
static_assert(typed<decltype(ObsSourceInfo::video_get_color_space),
                    gs_color_space (*)(void*, size_t, const gs_color_space*)>);
static_assert(typed<decltype(ObsSourceInfo::filter_add), void (*)(void*, obs_source_t*)>);

// The pictures the sources give OBS (obs_source_output_video2).
static_assert(sizeof(obs_source_frame2) == 216);
static_assert(offsetof(obs_source_frame2, data) == 0 && offsetof(obs_source_frame2, linesize) == 64);
static_assert(offsetof(obs_source_frame2, width) == 96 && offsetof(obs_source_frame2, height) == 100);
static_assert(offsetof(obs_source_frame2, timestamp) == 104 && offsetof(obs_source_frame2, format) == 112);
static_assert(offsetof(obs_source_frame2, range) == 116 && offsetof(obs_source_frame2, color_matrix) == 120);
static_assert(offsetof(obs_source_frame2, color_range_min) == 184);
static_assert(offsetof(obs_source_frame2, color_range_max) == 196);
static_assert(offsetof(obs_source_frame2, flip) == 208 && offsetof(obs_source_frame2, flags) == 209);
static_assert(offsetof(obs_source_frame2, trc) == 210);

// The sound the camera source gives OBS (obs_source_output_audio).
static_assert(sizeof(obs_source_audio) == 88);
static_assert(offsetof(obs_source_audio, data) == 0 && offsetof(obs_source_audio, frames) == 64);
static_assert(offsetof(obs_source_audio, speakers) == 68 && offsetof(obs_source_audio, format) == 72);
static_assert(offsetof(obs_source_audio, samples_per_sec) == 76 && offsetof(obs_source_audio, timestamp) == 80);

// The sound OBS gives the send filter's capture callback, and OBS's sound settings.
static_assert(sizeof(audio_data) == 80);
static_assert(offsetof(audio_data, data) == 0 && offsetof(audio_data, frames) == 64);
static_assert(offsetof(audio_data, timestamp) == 72);
static_assert(sizeof(obs_audio_info) == 8);
static_assert(offsetof(obs_audio_info, samples_per_sec) == 0 && offsetof(obs_audio_info, speakers) == 4);

// The clear colour the send filter gives gs_clear.
static_assert(sizeof(vec4) == 16 && alignof(vec4) == 16);
static_assert(offsetof(vec4, x) == 0 && offsetof(vec4, y) == 4 && offsetof(vec4, z) == 8 && offsetof(vec4, w) == 12);

// The callbacks the module hands OBS besides the record's.
static_assert(typed<obs_source_audio_capture_t, void (*)(void*, obs_source_t*, const audio_data*, bool)>);
static_assert(typed<obs_property_clicked_t, bool (*)(obs_properties_t*, obs_property_t*, void*)>);
static_assert(typed<obs_property_modified_t, bool (*)(obs_properties_t*, obs_property_t*, obs_data_t*)>);
static_assert(typed<signal_callback_t, void (*)(void*, calldata_t*)>);

// The values the module passes in OBS's enumerations and flags.
static_assert(OBS_SOURCE_TYPE_INPUT == 0 && OBS_SOURCE_TYPE_FILTER == 1);
static_assert(OBS_SOURCE_VIDEO == 1 && OBS_SOURCE_AUDIO == 2 && OBS_SOURCE_ASYNC == 4);
static_assert(OBS_SOURCE_DO_NOT_DUPLICATE == 128 && OBS_SOURCE_SRGB == 32768);
static_assert(OBS_ICON_TYPE_CAMERA == 9 && OBS_ICON_TYPE_MEDIA == 11);
static_assert(OBS_TEXT_INFO == 3 && OBS_COMBO_TYPE_LIST == 2 && OBS_COMBO_FORMAT_STRING == 3);
static_assert(VIDEO_FORMAT_NV12 == 2 && VIDEO_RANGE_PARTIAL == 1 && VIDEO_CS_709 == 2 && VIDEO_TRC_DEFAULT == 0);
static_assert(SPEAKERS_MONO == 1 && SPEAKERS_STEREO == 2 && AUDIO_FORMAT_FLOAT == 4);
static_assert(GS_BGRA == 5 && GS_ZS_NONE == 0 && GS_CS_SRGB == 0);
static_assert(GS_RENDER_TARGET == 4 && GS_SHARED_KM_TEX == 64 && GS_CLEAR_COLOR == 1 && GS_DEVICE_DIRECT3D_11 == 2);
static_assert(LOG_ERROR == 100 && LOG_WARNING == 200 && LOG_INFO == 300 && LOG_DEBUG == 400);

}  // namespace corvantine::obs_layouts
