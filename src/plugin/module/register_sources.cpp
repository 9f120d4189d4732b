#include "plugin/module/register_sources.h"

// The camera source brings Windows headers, which mingw-w64 needs before libobs's.
#include "plugin/replay/clip/replay_source.h"
#include "plugin/lib/register_source.h"
#include "plugin/send/worker/register_send_filter.h"
#include "plugin/source/camera_source.h"

#include <obs-module.h>

namespace corvantine::plugin {

void register_sources() {
    // In the order camera, replay, send.
    register_source(camera_source_info());
    register_source(replay_source_info());
    send::register_send_filter();
}

}  // namespace corvantine::plugin
