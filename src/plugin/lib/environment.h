#pragma once
// Environment variables read as text.

#include <optional>
#include <string>

namespace corvantine::plugin {

// The variable's value as UTF-8; nothing when it is unset or its value is not
// valid text.
std::optional<std::string> environment_text(const wchar_t* name);

}  // namespace corvantine::plugin
