#include "source_settings.h"

namespace corvantine::test {

obs_source_t* create_source(const char* id, const char* name, const nlohmann::json& values) {
    obs_data_t* settings = obs_data_create_from_json(values.dump().c_str());
    obs_source_t* source = obs_source_create(id, name, settings, nullptr);
    obs_data_release(settings);
    return source;
}

void update_source(obs_source_t* source, const nlohmann::json& values) {
    obs_data_t* settings = obs_data_create_from_json(values.dump().c_str());
    obs_source_update(source, settings);
    obs_data_release(settings);
}

}  // namespace corvantine::test
