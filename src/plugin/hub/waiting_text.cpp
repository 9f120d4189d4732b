#include "plugin/hub/waiting_text.h"

namespace corvantine::plugin {

std::string waiting_text(const std::optional<std::string>& name) {
    if (name && !name->empty()) return "Waiting for " + *name;
    return "Waiting for the camera";
}

}  // namespace corvantine::plugin
