#pragma once
// The send filter in real libobs, registered with a test worker in place of the
// sending one: the worker asks for pictures when told, publishes an exchange and
// takes each captured picture as the encoder would.

#include <windows.h>

#include <obs.h>

#include <chrono>
#include <memory>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/send/capture/captured_frame.h"
#include "plugin/send/filter/send_state.h"
#include "support/eventually.h"

namespace corvantine::test {

// The adapter OBS draws on in the simulated machine.
inline constexpr LUID kObsAdapter = {0x2800, 0};
// The machine with that one adapter, OBS drawing with Direct3D 11 on it.
void use_obs_adapter();

// Registers "corvantine_send" with the test worker once.
void register_test_send_filter();

// A private send filter on parent, added as OBS 30 and later add one (the
// callback right after obs_source_filter_add). The caller owns the reference.
obs_source_t* add_send_filter(obs_source_t* parent, const char* name, const std::string& settings_json = "{}");
// Takes the filter off its parent and lets libobs destroy it.
void remove_send_filter(obs_source_t* parent, obs_source_t* filter);
// The attachment's state, or null while detached.
std::shared_ptr<send::SendState> send_state_of(obs_source_t* filter);
// The hub setting as the filter last read it.
std::string filter_hub_of(obs_source_t* filter);

// What the test worker does; applies to every test worker running.
enum class WorkerMode {
    Idle,          // parks until stopped
    TakePictures,  // wants pictures, publishes an exchange, consumes each frame
    HoldPictures,  // wants pictures, publishes an exchange, pops nothing
};
void set_worker_mode(WorkerMode mode);

struct TakenPicture {
    send::CapturedFrame frame;
    std::vector<std::uint8_t> bgra;  // 1920x1080, empty when the texture could not be read
};
// Pictures taken so far (TakePictures), in order.
std::vector<TakenPicture> taken_pictures();
void clear_taken_pictures();
// Waits for at least count pictures.
bool wait_for_pictures(std::size_t count, std::chrono::milliseconds timeout);

// "start <parent uuid>" and "end <parent uuid>" lines, and each worker's thread name check.
std::vector<std::string> worker_events();
void clear_worker_events();

// Waits until ticks OBS runs after now have ticked every source once.
void wait_for_source_ticks();

}  // namespace corvantine::test
