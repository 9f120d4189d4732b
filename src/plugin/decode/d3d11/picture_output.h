#pragma once
// The meeting point of a source's worker, which queues read-back pictures with
// their due times, and OBS's tick, which hands the picture due at that tick to
// OBS as an asynchronous NV12 frame. The output lock is always taken before the
// hand-off lock.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "plugin/decode/d3d11/picture_buffer.h"
#include "plugin/decode/d3d11/pooled_picture.h"
#include "plugin/handoff/handoff.h"
#include "plugin/handoff/output_record.h"

// After the Windows headers the pictures bring, as mingw-w64 needs.
#include <obs.h>

namespace corvantine::plugin {

class PictureOutput {
public:
    // interval_us is OBS's frame interval in microseconds now (0: 16,667).
    PictureOutput(obs_source_t* source, std::uint64_t interval_us);

    PictureOutput(const PictureOutput&) = delete;
    PictureOutput& operator=(const PictureOutput&) = delete;

private:
    friend std::optional<PictureBuffer> queue_decoded_picture(PictureOutput&, std::uint64_t, std::uint64_t, bool,
                                                              PictureBuffer);
    friend void output_due_picture(PictureOutput&, std::uint64_t, std::uint64_t);
    friend bool show_picture_now(PictureOutput&, PooledPicture);
    friend void blank_source(PictureOutput&);
    friend void collect_output_reports(PictureOutput&, std::vector<PictureBuffer>&, std::vector<OutputRecord>&);
    friend std::size_t count_pictures_due_after(PictureOutput&, std::uint64_t);
    friend void reset_output(PictureOutput&, std::vector<PictureBuffer>&, std::vector<OutputRecord>&);
    friend std::optional<HeldReport> held_picture_report(PictureOutput&);
    friend std::size_t waiting_picture_count(PictureOutput&);
    friend std::uint64_t output_interval(PictureOutput&);

    void show(const PictureBuffer& picture, std::uint64_t timestamp_ns);

    // Output lock: the held picture and the calls into OBS.
    std::mutex output_lock_;
    std::optional<PictureBuffer> held_;
    // Hand-off lock: the Handoff.
    std::mutex handoff_lock_;
    Handoff handoff_;
    obs_source_t* source_;
    // The frame handed to OBS, its colour fields filled once.
    obs_source_frame2 frame_{};
};

// Nothing when the picture was queued; the picture itself when 4 wait already.
std::optional<PictureBuffer> queue_decoded_picture(PictureOutput& output, std::uint64_t record_id,
                                                   std::uint64_t due_us, bool hold, PictureBuffer picture);

// The tick: called from the source's tick callback with OBS's video frame time
// and frame interval, in nanoseconds.
void output_due_picture(PictureOutput& output, std::uint64_t frame_time_ns, std::uint64_t interval_ns);

// Reads the picture back and shows it at once as the held picture; false when
// the read failed (nothing is held then).
bool show_picture_now(PictureOutput& output, PooledPicture picture);

// Drops every queued and held picture and blanks the source in OBS.
void blank_source(PictureOutput& output);

// Moves every waiting spare and record to the back of the caller's lists.
void collect_output_reports(PictureOutput& output, std::vector<PictureBuffer>& spares,
                            std::vector<OutputRecord>& records);

// Queued pictures due strictly after time_us.
std::size_t count_pictures_due_after(PictureOutput& output, std::uint64_t time_us);

// Empties the queue and collects, leaving the held picture and the source alone.
void reset_output(PictureOutput& output, std::vector<PictureBuffer>& spares, std::vector<OutputRecord>& records);

std::optional<HeldReport> held_picture_report(PictureOutput& output);

// Pictures waiting in the hand-off now.
std::size_t waiting_picture_count(PictureOutput& output);
// The hand-off's frame interval in microseconds.
std::uint64_t output_interval(PictureOutput& output);

}  // namespace corvantine::plugin
