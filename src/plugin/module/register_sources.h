#pragma once

namespace corvantine::plugin {

// Registers the module's source types with OBS, in their fixed order.
void register_sources();

}  // namespace corvantine::plugin
