#pragma once
// Starting and ending the one worker thread a source owns. A source whose thread the
// system refuses still exists and says why in the log; ending it stops the worker,
// cuts its connection so no read holds it, wakes its pause and joins it.

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <util/base.h>

#include "plugin/lib/log.h"
#include "plugin/worker/connection_slot.h"

namespace corvantine::plugin {

template <class Main, class... Args>
std::optional<std::thread> start_source_worker(Main&& main, Args&&... args) {
    try {
        return std::thread(std::forward<Main>(main), std::forward<Args>(args)...);
    } catch (const std::system_error& refused) {
        log_to_obs(LOG_ERROR, std::string("could not start: ") + refused.code().message());
        return std::nullopt;
    }
}

// State: a source's shared state with `stopping`, `slot` and `park`.
template <class State>
void stop_source_worker(State& state, std::optional<std::thread>& worker) {
    state.stopping.store(true);
    cut_connection(state.slot);
    if (worker) {
        state.park.unpark();
        worker->join();
    }
}

}  // namespace corvantine::plugin
