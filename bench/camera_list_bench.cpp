// Reading a camera list and building the "pick" entries from it, as the camera
// source's properties do on OBS's interface thread: a venue's list of 200
// cameras, and an answer of 150,000 cameras (7.5 MB), of which only the first
// entries are kept (goal: the whole build under 100 ms).

#include <benchmark/benchmark.h>

#include <string>

#include "plugin/hub/camera_choices.h"
#include "plugin/hub/camera_list.h"

namespace {

std::string list_body(std::size_t cameras) {
    std::string body = R"({"cameras": [)";
    for (std::size_t i = 0; i < cameras; ++i) {
        if (i != 0) body += ", ";
        body += R"({"id": "c)" + std::to_string(i) + R"(a1b2c3d4", "name": "Phone camera )" + std::to_string(i) +
                R"(", "live": true})";
    }
    body += R"(], "roles": [{"role": "main", "cameraId": "c0a1b2c3d4", "name": "Phone camera 0", "live": true}]})";
    return body;
}

void BM_CameraListToChoices(benchmark::State& state) {
    const std::string body = list_body(static_cast<std::size_t>(state.range(0)));
    corvantine::plugin::SourceSettings settings;
    settings.meet = "m";
    settings.day = "d";
    settings.platform = "p";
    std::size_t entries = 0;
    for (auto _ : state) {
        auto list = corvantine::plugin::parse_camera_list(body);
        auto choices = corvantine::plugin::build_camera_choices(settings, list ? &*list : nullptr, {});
        entries = choices.size();
        benchmark::DoNotOptimize(choices);
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_CameraListToChoices)->Arg(200)->Arg(150'000)->Unit(benchmark::kMillisecond);

}  // namespace
