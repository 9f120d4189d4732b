#pragma once
// The two rules that keep the frame queue within the picture budget: pictures
// already overtaken by a due successor go first, then the middle is thinned
// where pictures lie closest together. Every picture removed here gets its
// timing line without shown times.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "plugin/source/queue/frame_queue.h"
#include "plugin/source/timing_log.h"

namespace corvantine::plugin {

struct GapChoice {
    std::uint64_t gap = 0;
    std::size_t index = 0;
    friend bool operator==(const GapChoice&, const GapChoice&) = default;
};

// The span between the neighbours of entry i, 0 when they run backwards.
template <class Entry>
std::uint64_t neighbour_gap(const BasicFrameQueue<Entry>& queue, std::size_t i) {
    const std::uint64_t before = queue[i - 1].timing.due_us;
    const std::uint64_t after = queue[i + 1].timing.due_us;
    return after > before ? after - before : 0;
}

// Over the indexes start to end - 1, each with both neighbours in the queue:
// the smallest gap and its index, starting from the given best. Only a strictly
// smaller gap replaces the best, so the lowest index wins a tie.
template <class Entry>
GapChoice find_smallest_gap(const BasicFrameQueue<Entry>& queue, std::size_t start, std::size_t end,
                            std::uint64_t best_gap, std::size_t best_index) {
    GapChoice best{best_gap, best_index};
    for (std::size_t i = start; i < end; ++i) {
        const std::uint64_t gap = neighbour_gap(queue, i);
        if (gap < best.gap) best = {gap, i};
    }
    return best;
}

template <class Entry>
void drop_unshown(Entry entry, std::optional<TimingLog>& log) {
    write_timing_line(log, entry.timing, std::nullopt);
}

// After every push: while a second entry is due at or before now, the head is dropped.
template <class Entry>
void trim_late_head(BasicFrameQueue<Entry>& queue, std::uint64_t now_us, std::optional<TimingLog>& log) {
    while (queue.size() >= 2 && queue[1].timing.due_us <= now_us) drop_unshown(queue.pop_front(), log);
}

// room: the budget less the pictures the output holds due after now, never
// below 0. The first and the last entry always stay.
template <class Entry>
void trim_smallest_gaps(BasicFrameQueue<Entry>& queue, std::size_t room, std::optional<TimingLog>& log) {
    while (queue.size() > room && queue.size() >= 3) {
        const GapChoice best = find_smallest_gap(queue, 2, queue.size() - 1, neighbour_gap(queue, 1), 1);
        drop_unshown(queue.remove_at(best.index), log);
    }
}

// At a stream configuration and at the end of a watch: every waiting entry goes.
template <class Entry>
void drop_waiting_frames(BasicFrameQueue<Entry>& queue, std::optional<TimingLog>& log) {
    for (Entry& entry : queue.drain()) drop_unshown(std::move(entry), log);
}

}  // namespace corvantine::plugin
