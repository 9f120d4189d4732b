#pragma once
// The camera source's property list: the "pick" list with its entries, the
// status text, and the callbacks of the list and the Refresh button.

#include <string>
#include <vector>

// Before libobs's headers, as mingw-w64 needs for the Windows headers it brings.
#include "plugin/source/camera_state.h"
#include "plugin/hub/camera_choices.h"

#include <obs-module.h>

namespace corvantine::plugin {

struct CameraPropertiesData {
    std::vector<CameraChoice> entries;
    std::string status_text;
};

// Asks Tessary for its list (blocking for at most the request's time-outs) and,
// with a state, keeps what it learned for the status text. state may be null:
// OBS builds properties before a source exists.
CameraPropertiesData camera_properties_data(CameraState* state);

void fill_camera_pick_list(obs_property_t* list, CameraState* state);

// Moves a picked entry into "role" or "camera" and shows it as the list's default.
bool on_pick_modified(obs_properties_t* props, obs_property_t* property, obs_data_t* settings);

}  // namespace corvantine::plugin
