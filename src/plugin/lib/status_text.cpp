#include "plugin/lib/status_text.h"

#include <obs-module.h>

namespace corvantine::plugin {

std::string status_markup(std::string_view text) {
    std::string plain(text);
    for (char& c : plain) {
        if (c == '\0') c = ' ';
    }
    if (plain.find('<') == std::string::npos) return plain;
    std::string out = "<qt>";
    for (char c : plain) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    out += "</qt>";
    return out;
}

void set_status_text(obs_source_t* source, std::string_view text) {
    const std::string shown = status_markup(text);
    obs_data_t* settings = obs_source_get_settings(source);
    obs_data_set_default_string(settings, "status", shown.c_str());
    obs_data_release(settings);
}

}  // namespace corvantine::plugin
