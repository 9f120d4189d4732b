#include "plugin/replay/clip/replay_worker.h"

#include <obs-module.h>
#include <util/platform.h>

#include <vector>

#include "plugin/hub/query.h"
#include "plugin/lib/log.h"
#include "plugin/replay/clip/clip_holder.h"

namespace corvantine::plugin {

namespace {

constexpr std::uint64_t kIdleWaitUs = 1'000'000;

std::uint64_t obs_clock_us() { return os_gettime_ns() / 1000; }

// Spare picture buffers go back to the clip decoder's pool; the records are not needed.
void collect_spares(ClipHolder& holder) {
    std::vector<PictureBuffer> spares;
    std::vector<OutputRecord> records;
    collect_output_reports(holder.output, spares, records);
    if (!holder.decoder) return;
    for (PictureBuffer& spare : spares) holder.decoder->pool()->give_back(std::move(spare.bytes));
}

ReplayStatusIndex status_of(const ClipHolder& holder) {
    const bool playing = holder.clip && holder.clip->phase == ClipPhase::playing;
    return playing ? ReplayStatusIndex::playing : ReplayStatusIndex::ready;
}

std::optional<std::string> play_clips(ReplayState& state, HubSocket& hub, std::uint64_t generation,
                                      const std::string& name) {
    ClipHolder holder(hub, state.output, name);
    ReplayStatusIndex shown = ReplayStatusIndex::ready;
    while (!state.outdated(generation)) {
        collect_spares(holder);
        if (auto failure = pump_replay_clip(holder, obs_clock_us())) return failure;
        if (const ReplayStatusIndex now = status_of(holder); now != shown) {
            set_replay_status(state, generation, now);
            shown = now;
        }
        const std::uint64_t now = obs_clock_us();
        const auto wake = clip_wake_time(holder, now);
        const std::uint64_t wait = !wake ? kIdleWaitUs : (*wake > now ? *wake - now : 0);
        auto message = read_hub_message(hub, wait);
        if (!message) return std::move(message.error());
        if (*message) {
            if (auto failure = handle_replay_message(holder, **message, obs_clock_us())) return failure;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<ReplayFailure> run_replay_clip(ReplayState& state, const SourceSettings& settings,
                                             std::uint64_t generation, const std::string& name) {
    auto url = replay_watch_url(settings);
    if (!url) return ReplayFailure{std::move(url.error()), std::nullopt};
    auto connected = connect_and_register(state.slot_owner(), *url, settings.key, generation);
    if (!connected) return ReplayFailure{std::move(connected.error().text), std::move(connected.error().refused_status)};
    if (!*connected) return std::nullopt;
    set_replay_status(state, generation, ReplayStatusIndex::ready);
    log_to_obs(LOG_INFO, name + ": waiting on Tessary");
    // The clip, its decoder and its pictures go with the holder on every way out.
    auto failure = play_clips(state, **connected, generation, name);
    // A connection that this module cut (a settings change, destroy) fails
    // its read or its send; that is no failure of Tessary's. It closes
    // normally, even when the worker saw the change before the cut did.
    if (state.outdated(generation)) {
        static_cast<void>(send_hub_close(**connected, kNormalClosure));
        return std::nullopt;
    }
    if (!failure) return std::nullopt;
    return ReplayFailure{std::move(*failure), std::nullopt};
}

}  // namespace corvantine::plugin
