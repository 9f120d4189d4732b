#pragma once
// The instance label of a full DNS-SD name such as "Cam\032A._x._tcp.local.".

#include <optional>
#include <string>
#include <string_view>

namespace corvantine::protocol {

// The decoded label before ".{service type}.local" (ASCII case ignored, one
// trailing dot allowed), or nothing when the name is of another type, holds an
// escape above 255, or decodes to empty or ill-formed UTF-8.
std::optional<std::string> instance_name_from_dns(std::string_view full_name, std::string_view service_type);

}  // namespace corvantine::protocol
