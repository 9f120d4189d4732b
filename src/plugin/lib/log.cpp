#include "plugin/lib/log.h"

#include <obs-module.h>

#include <string>

namespace corvantine::plugin {

void log_to_obs(int level, std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\0') c = ' ';
    }
    // The text is an argument, never the format: a '%' in it is printed as it is.
    blog(level, "[corvantine-camera] %s", line.c_str());
}

}  // namespace corvantine::plugin
