#pragma once
// A filesystem error as the users' sentences show it: its message and its number.

#include <string>
#include <system_error>

namespace corvantine::plugin {

inline std::string file_error_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace corvantine::plugin
