// The built module in real libobs: what OBS reads of it and what it exports.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <obs.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "obs_host.h"
#include "support/run_process.h"

namespace {

using corvantine::test::ObsHost;
using corvantine::test::run_process;
using corvantine::test::split_lines;

TEST(Module, LoadsInRealLibobsWithItsNameAndVersion) {
    obs_module_t* module = ObsHost::get().load_module();
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(obs_get_module_name(module), "Corvantine OBS plugin");

    void* handle = dlopen(CORVANTINE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "libobs should hold the module open";
    auto ver = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "obs_module_ver"));
    ASSERT_NE(ver, nullptr);
    EXPECT_EQ(ver(), 0x20000000u);
    auto current = reinterpret_cast<obs_module_t* (*)()>(dlsym(handle, "obs_current_module"));
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current(), module) << "libobs hands the module its pointer before loading it";
    dlclose(handle);
}

TEST(Module, RegistersTheSendFilterBesideItsSources) {
    ASSERT_NE(ObsHost::get().load_module(), nullptr);
    std::vector<std::string> inputs;
    const char* id = nullptr;
    for (size_t i = 0; obs_enum_input_types(i, &id); ++i) inputs.emplace_back(id);
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), "corvantine_camera"), inputs.end());
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), "corvantine_replay"), inputs.end());
    std::vector<std::string> filters;
    for (size_t i = 0; obs_enum_filter_types(i, &id); ++i) filters.emplace_back(id);
    ASSERT_NE(std::find(filters.begin(), filters.end(), "corvantine_send"), filters.end());
    EXPECT_STREQ(obs_source_get_display_name("corvantine_send"), "Send to Corvantine");
    EXPECT_EQ(obs_get_source_output_flags("corvantine_send"), static_cast<uint32_t>(OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB));
}

TEST(Module, ExportsExactlyTheSixModuleFunctions) {
    const auto result = run_process({"/usr/bin/nm", "-D", "--defined-only", "--format=just-symbols",
                                     CORVANTINE_MODULE_PATH});
    ASSERT_EQ(result.exit_code, 0);
    auto names = split_lines(result.output);
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {"obs_current_module", "obs_module_load", "obs_module_name",
                                               "obs_module_set_pointer", "obs_module_unload", "obs_module_ver"};
    EXPECT_EQ(names, expected);
}

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST(Module, LoadingStartsNoThread) {
    auto& host = ObsHost::get();
    const std::size_t before = thread_count();
    ASSERT_NE(host.load_module(), nullptr);
    EXPECT_EQ(thread_count(), before);
}

TEST(Module, ProbeProgramSeesTheModule) {
    const auto result = run_process({CORVANTINE_MODULE_PROBE});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("name: Corvantine OBS plugin"), std::string::npos) << result.output;
}

}  // namespace
