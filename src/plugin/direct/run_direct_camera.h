#pragma once
// The body of a "corvantine-direct" thread: finds the camera's phone, dials
// it, answers its upgrade request and runs the connection until it ends.

#include <memory>

#include "plugin/direct/direct_state.h"
#include "plugin/direct/phone_link.h"

namespace corvantine::plugin {

void run_direct_camera(const std::shared_ptr<DirectState>& state, const std::shared_ptr<PhoneLink>& link);

}  // namespace corvantine::plugin
