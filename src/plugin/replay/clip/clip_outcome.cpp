#include "plugin/replay/clip/clip_holder.h"

#include <obs-module.h>

#include "plugin/lib/log.h"

namespace corvantine::plugin {

void log_task_status(const ClipHolder& holder, const std::string& word) {
    if (!holder.clip) return;
    log_to_obs(LOG_INFO, holder.name + ": task " + std::to_string(holder.clip->task_id) + ": " + word);
}

void drop_clip(ClipHolder& holder) {
    // The clip's pictures go before the decoder that made them.
    holder.clip.reset();
    holder.decoder.reset();
    holder.last_picture.reset();
    blank_source(holder.output);
}

std::optional<std::string> finish_clip_outcome(ClipHolder& holder, ClipStep step) {
    if (!step) return std::nullopt;
    if (step->connection) return std::move(step->text);
    if (holder.clip) {
        const std::uint32_t task = holder.clip->task_id;
        drop_clip(holder);
        log_to_obs(LOG_ERROR, holder.name + ": task " + std::to_string(task) + " cannot play: " + step->text);
    }
    return std::nullopt;
}

}  // namespace corvantine::plugin
