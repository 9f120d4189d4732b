#pragma once
// Text from outside (OBS settings, folder names) made into valid UTF-8.

#include <string>
#include <string_view>

namespace corvantine::plugin {

// Every ill-formed sequence (each maximal subpart, as Unicode recommends) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvantine::plugin
