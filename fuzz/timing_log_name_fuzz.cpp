// Any watch name becomes a file name part of 1 to 64 safe bytes that is not
// dots alone, and cleaning it again changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/source/timing_log_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string clean = corvantine::plugin::timing_log_name(name);
    if (clean.empty() || clean.size() > corvantine::plugin::kTimingLogNameBytes) std::abort();
    if (clean.find_first_not_of('.') == std::string::npos) std::abort();
    for (const char c : clean) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        if (!safe) std::abort();
    }
    if (corvantine::plugin::timing_log_name(clean) != clean) std::abort();
    // A name already clean, short enough and not dots alone is kept as it is.
    if (size > 0 && size <= 64 && clean != "camera" && name.find_first_not_of('.') != std::string_view::npos &&
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
            std::string_view::npos &&
        clean != name) {
        std::abort();
    }
    return 0;
}
