#include "plugin/module/register_sources.h"

// The camera source brings Windows headers, which mingw-w64 needs before libobs's.
#include "plugin/replay/clip/replay_source.h"
#include "plugin/send/worker/register_send_filter.h"
#include "plugin/source/camera_source.h"

#include <obs-module.h>

namespace corvantine::plugin {

void register_sources() {
    // In the order camera, replay, send. Each record is registered with the size
    // of obs_source_info in the headers the module is built against: libobs
    // refuses a record larger than its own.
    const obs_source_info camera = camera_source_info();
    obs_register_source_s(&camera, sizeof(obs_source_info));
    const obs_source_info replay = replay_source_info();
    obs_register_source_s(&replay, sizeof(obs_source_info));
    send::register_send_filter();
}

}  // namespace corvantine::plugin
