#pragma once
// What the plug-in ID tests share: an ID in the form the plug-in writes, a file's
// whole text, and the check of that form.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corvantine::test::plugin_id {

inline constexpr const char* kValid = "0123456789abcdef0123456789abcdef";

inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool is_lower_hex_id(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace corvantine::test::plugin_id
