#pragma once
// Which resolved instances the browser publishes, and in what order.

#include <vector>

#include "protocol/browse/browsed_camera.h"

namespace corvantine::protocol {

// Ordinary addresses first, then link-local (169.254), then loopback (127);
// then the instance name as bytes; then the address as a number. True when
// `a` comes before `b`.
bool compare_browse_entries(const BrowsedCamera& a, const BrowsedCamera& b);

// One camera per id (the first in the order above), listed by instance name.
std::vector<BrowsedCamera> published_cameras(std::vector<BrowsedCamera> candidates);

}  // namespace corvantine::protocol
