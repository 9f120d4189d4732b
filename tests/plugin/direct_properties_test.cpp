// The camera source's property list in real libobs lists the phones Direct to
// OBS finds on the network beside Tessary's cameras, and the module keeps its
// plug-in ID in its folder and shuts Direct to OBS down when OBS unloads it.

#include <gtest/gtest.h>
#include <obs-module.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "obs_host.h"
#include "source_settings.h"
#include "standin_process.h"

namespace {

using corvantine::test::ObsHost;
using corvantine::test::StandinProcess;
using nlohmann::json;

const char* kOneCameraList = R"({"cameras": [{"id": "c1", "name": "Gym", "live": true}], "roles": []})";

class DirectProperties : public testing::Test {
protected:
    void SetUp() override {
        // The module's own copy of the simulated network finds these phones; it
        // reads them when it first browses, which no earlier step of this process did.
        setenv("CORVANTINE_SIMULATED_PHONES", "Pool,c9,10.0.0.9,14320;Gym phone,c1,10.0.0.1,14320", 1);
        ASSERT_NE(ObsHost::get().load_module(), nullptr);
        ObsHost::get().clear_lines();
    }
    void TearDown() override {
        if (source_ != nullptr) ObsHost::release_and_wait(source_);
        unsetenv("CORVANTINE_SIMULATED_PHONES");
    }
    obs_source_t* source_ = nullptr;
};

std::vector<std::pair<std::string, std::string>> entries(obs_property_t* pick) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < obs_property_list_item_count(pick); ++i)
        out.emplace_back(obs_property_list_item_name(pick, i), obs_property_list_item_string(pick, i));
    return out;
}

TEST_F(DirectProperties, APhoneTessaryDoesNotListIsShownAsDirect) {
    StandinProcess standin(json{{"cameras", {{{"body", kOneCameraList}}}}});
    source_ = corvantine::test::create_source("corvantine_camera", "camera", {{"hub", standin.hub()}, {"camera", "c9"}});
    obs_properties_t* props = obs_source_properties(source_);
    const auto listed = entries(obs_properties_get(props, "pick"));
    obs_properties_destroy(props);
    // The phone whose id Tessary lists gives only Tessary's entry.
    const std::vector<std::pair<std::string, std::string>> expected = {{"Gym", "camera:c1"},
                                                                       {"Pool (direct)", "camera:c9"}};
    EXPECT_EQ(listed, expected);
    // The status text names the phone chosen.
    obs_data_t* settings = obs_source_get_settings(source_);
    EXPECT_STREQ(obs_data_get_default_string(settings, "status"), "Waiting for Pool");
    obs_data_release(settings);

    // The module made its folder and its ID there.
    char* folder = obs_module_get_config_path(ObsHost::get().module(), "obs-id");
    ASSERT_NE(folder, nullptr);
    std::ifstream in(folder, std::ios::binary);
    bfree(folder);
    const std::string id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(ObsHost::get().lines_containing("Direct to OBS").empty());
    EXPECT_TRUE(ObsHost::get().lines_containing("Bonjour").empty());
}

}  // namespace
