#pragma once
// The pictures queued for OBS's ticks, with the rule that picks the one picture
// belonging to a tick, and what happened to each for the worker to collect.
// Room is made at creation, so that a tick never allocates. Not locked itself:
// the picture output guards it with its hand-off lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "plugin/decode/d3d11/picture_buffer.h"
#include "plugin/handoff/handoff_entry.h"
#include "plugin/handoff/output_record.h"

namespace corvantine::plugin {

class Handoff {
public:
    static constexpr std::size_t kMostQueued = 4;
    // Every buffer a source has out at once can come back before the worker
    // collects: the queued four, the one a tick is showing meanwhile and a
    // replay's held picture. The worker makes a new buffer only when its pool
    // and these spares are empty, so no more are ever out; a buffer freed here
    // would only be allocated again.
    static constexpr std::size_t kMostSpares = kMostQueued + 2;
    static constexpr std::size_t kMostRecords = 32;
    static constexpr std::uint64_t kDefaultInterval = 16'667;

    // interval in microseconds; 0 means 16,667.
    explicit Handoff(std::uint64_t interval_us);

    // The entry for the tick at tick_us; a non-zero interval replaces the stored one first.
    std::optional<HandoffEntry> pick(std::uint64_t tick_us, std::uint64_t interval_us);
    // Drops every queued entry as a pick drops the entries before it; forgets
    // the last pick and the held report.
    void drain();

    // False when 4 entries wait already; the entry is then left in `entry`.
    bool queue(HandoffEntry& entry);
    std::size_t queued() const { return queue_.size(); }
    std::size_t count_due_after(std::uint64_t time_us) const;

    // A buffer OBS no longer needs: kept for the worker while fewer than kMostSpares wait, else freed.
    void recycle(PictureBuffer buffer);
    // Kept while fewer than 32 wait, else not recorded.
    void record(const OutputRecord& record);
    // Moves the waiting spares and records to the back of the caller's lists.
    void collect(std::vector<PictureBuffer>& spares, std::vector<OutputRecord>& records);

    std::uint64_t interval() const { return interval_; }
    // min(interval / 4, 3000) microseconds.
    std::uint64_t tolerance() const;

    const std::optional<HeldReport>& held_report() const { return held_report_; }
    void set_held_report(const HeldReport& report) { held_report_ = report; }

    const std::vector<HandoffEntry>& entries() const { return queue_; }

private:
    struct LastPick {
        std::uint64_t due_us;
        std::uint64_t tick_us;
    };

    std::optional<std::size_t> choose(std::int64_t tick) const;
    void drop_front();

    std::optional<LastPick> last_pick_;
    std::optional<HeldReport> held_report_;
    // Due order; never more than 4, so it never grows past the room made for it.
    std::vector<HandoffEntry> queue_;
    std::vector<PictureBuffer> spares_;
    std::vector<OutputRecord> records_;
    std::uint64_t interval_ = kDefaultInterval;
};

}  // namespace corvantine::plugin
