#pragma once
// A source shows its state in the info property "status".

#include <string>
#include <string_view>

struct obs_source;
typedef struct obs_source obs_source_t;

namespace corvantine::plugin {

// The text as the property shows it: NUL bytes made spaces and, when it holds a
// '<' (which OBS would read as markup), escaped and wrapped as rich text.
std::string status_markup(std::string_view text);

// Sets the default of the source's "status" setting, the text the property shows.
void set_status_text(obs_source_t* source, std::string_view text);

}  // namespace corvantine::plugin
