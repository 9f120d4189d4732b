#include "plugin/replay/clip/replay_state.h"

#include <obs-module.h>

#include "plugin/hub/refusal_text.h"

namespace corvantine::plugin {

std::string replay_status_words(ReplayStatusIndex index) {
    switch (index) {
        case ReplayStatusIndex::ready:
            return "Ready";
        case ReplayStatusIndex::playing:
            return "Playing";
        case ReplayStatusIndex::not_answering:
        case ReplayStatusIndex::refused:
            break;
    }
    return "Tessary isn't answering";
}

ReplayState::ReplayState(obs_source_t* source_, std::uint64_t interval_us, SourceSettings settings_)
    : settings(std::move(settings_)),
      output(source_, interval_us),
      source(source_),
      weak_source(source_ != nullptr ? obs_source_get_weak_source(source_) : nullptr) {}

ReplayState::~ReplayState() {
    if (weak_source != nullptr) obs_weak_source_release(weak_source);
}

SourceSettings read_replay_settings(obs_data_t* settings) {
    SourceSettings s;
    s.hub = get_setting_string(settings, "hub");
    s.key = get_setting_string(settings, "key");
    s.meet = get_setting_string(settings, "meet");
    s.platform = get_setting_string(settings, "platform");
    return s;
}

void apply_replay_settings(ReplayState& state, const SourceSettings& settings) {
    {
        std::lock_guard<std::mutex> hold(state.settings_lock);
        if (state.settings == settings) return;
        state.settings = settings;
        state.generation.fetch_add(1);
    }
    cut_connection(state.slot);
}

std::pair<SourceSettings, std::uint64_t> snapshot_replay_settings(ReplayState& state) {
    std::lock_guard<std::mutex> hold(state.settings_lock);
    return {state.settings, state.generation.load()};
}

namespace {

void store_replay_status(ReplayState& state, std::uint64_t generation, ReplayStatusIndex index, std::string text) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(state.status_lock);
        if (state.outdated(generation)) return;
        // The text tells two refusals apart; every other index has one text.
        if (state.status.generation == generation && state.status.index == index && state.status.text == text) return;
        changed = text != state.status.text;
        state.status = {index, generation, std::move(text)};
    }
    if (!changed || state.outdated(generation) || state.weak_source == nullptr) return;
    if (obs_source_t* source = obs_weak_source_get_source(state.weak_source)) {
        obs_source_update_properties(source);
        obs_source_release(source);
    }
}

}  // namespace

void set_replay_status(ReplayState& state, std::uint64_t generation, ReplayStatusIndex index) {
    store_replay_status(state, generation, index, replay_status_words(index));
}

void set_replay_refused(ReplayState& state, std::uint64_t generation, std::string_view status_line) {
    store_replay_status(state, generation, ReplayStatusIndex::refused, refusal_text(status_line));
}

std::string replay_status_text(ReplayState& state) {
    const std::uint64_t generation = snapshot_replay_settings(state).second;
    std::lock_guard<std::mutex> hold(state.status_lock);
    if (state.status.generation == generation) return state.status.text;
    return replay_status_words(ReplayStatusIndex::not_answering);
}

}  // namespace corvantine::plugin
