#pragma once

#include <optional>
#include <string>

namespace corvantine::plugin {

// "Waiting for {name}", or "Waiting for the camera" when no name is known.
std::string waiting_text(const std::optional<std::string>& name);

}  // namespace corvantine::plugin
