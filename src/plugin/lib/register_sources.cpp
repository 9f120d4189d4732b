#include "plugin/lib/register_sources.h"

#include <obs-module.h>

namespace corvantine::plugin {

void register_sources() {
    // Each source type joins here, in the order camera, replay, send, once its
    // callbacks exist. Each record is registered with the size of obs_source_info
    // in the headers the module is built against: libobs refuses a record larger
    // than its own.
}

}  // namespace corvantine::plugin
