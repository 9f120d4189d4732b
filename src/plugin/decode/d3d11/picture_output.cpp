#include "plugin/decode/d3d11/picture_output.h"

#include <util/platform.h>

#include <utility>

#include "plugin/decode/d3d11/camera_decoder.h"

namespace corvantine::plugin {

PictureOutput::PictureOutput(obs_source_t* source, std::uint64_t interval_us)
    : handoff_(interval_us), source_(source) {
    frame_.format = VIDEO_FORMAT_NV12;
    frame_.range = VIDEO_RANGE_PARTIAL;
    video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_NV12, frame_.color_matrix,
                                           frame_.color_range_min, frame_.color_range_max);
    frame_.flip = false;
    frame_.flags = 0;
    frame_.trc = VIDEO_TRC_DEFAULT;
}

// Under the output lock. OBS copies the pixels during the call.
void PictureOutput::show(const PictureBuffer& picture, std::uint64_t timestamp_ns) {
    auto* bytes = const_cast<std::uint8_t*>(picture.bytes.data());
    frame_.data[0] = bytes;
    frame_.data[1] = bytes + picture.width * picture.height;
    frame_.linesize[0] = frame_.linesize[1] = static_cast<std::uint32_t>(picture.width);
    frame_.width = static_cast<std::uint32_t>(picture.width);
    frame_.height = static_cast<std::uint32_t>(picture.height);
    frame_.timestamp = timestamp_ns;
    obs_source_output_video2(source_, &frame_);
}

std::optional<PictureBuffer> queue_decoded_picture(PictureOutput& output, std::uint64_t record_id,
                                                   std::uint64_t due_us, bool hold, PictureBuffer picture) {
    HandoffEntry entry{std::move(picture), record_id, due_us, hold};
    std::lock_guard<std::mutex> handoff(output.handoff_lock_);
    if (output.handoff_.queue(entry)) return std::nullopt;
    return std::move(entry.picture);
}

void output_due_picture(PictureOutput& output, std::uint64_t frame_time_ns, std::uint64_t interval_ns) {
    const std::uint64_t tick_us = frame_time_ns / 1000;
    std::lock_guard<std::mutex> out(output.output_lock_);
    std::optional<HandoffEntry> picked;
    {
        std::lock_guard<std::mutex> handoff(output.handoff_lock_);
        picked = output.handoff_.pick(tick_us, interval_ns / 1000);
    }
    if (!picked) {
        if (output.held_) output.show(*output.held_, frame_time_ns);
        return;
    }
    output.show(picked->picture, frame_time_ns);
    const std::uint64_t shown_us = os_gettime_ns() / 1000;

    std::optional<PictureBuffer> shown_done;
    std::optional<PictureBuffer> held_done = std::move(output.held_);
    output.held_.reset();
    if (picked->hold) {
        output.held_ = std::move(picked->picture);
    } else {
        shown_done = std::move(picked->picture);
    }

    std::lock_guard<std::mutex> handoff(output.handoff_lock_);
    if (picked->hold) output.handoff_.set_held_report({picked->record_id, tick_us});
    output.handoff_.record({OutputKind::shown, shown_us, tick_us, picked->record_id});
    if (shown_done) output.handoff_.recycle(std::move(*shown_done));
    if (held_done) output.handoff_.recycle(std::move(*held_done));
}

bool show_picture_now(PictureOutput& output, PooledPicture picture) {
    read_picture_nv12(picture);
    std::optional<PictureBuffer> read = picture.take_buffer();
    std::lock_guard<std::mutex> out(output.output_lock_);
    std::optional<PictureBuffer> previous = std::exchange(output.held_, std::move(read));
    if (previous) {
        std::lock_guard<std::mutex> handoff(output.handoff_lock_);
        output.handoff_.recycle(std::move(*previous));
    }
    if (!output.held_) return false;
    output.show(*output.held_, os_gettime_ns());
    return true;
}

void blank_source(PictureOutput& output) {
    std::lock_guard<std::mutex> out(output.output_lock_);
    {
        std::lock_guard<std::mutex> handoff(output.handoff_lock_);
        if (output.held_) output.handoff_.recycle(std::move(*output.held_));
        output.held_.reset();
        output.handoff_.drain();
    }
    obs_source_output_video(output.source_, nullptr);
}

void collect_output_reports(PictureOutput& output, std::vector<PictureBuffer>& spares,
                            std::vector<OutputRecord>& records) {
    std::lock_guard<std::mutex> handoff(output.handoff_lock_);
    output.handoff_.collect(spares, records);
}

std::size_t count_pictures_due_after(PictureOutput& output, std::uint64_t time_us) {
    std::lock_guard<std::mutex> handoff(output.handoff_lock_);
    return output.handoff_.count_due_after(time_us);
}

void reset_output(PictureOutput& output, std::vector<PictureBuffer>& spares, std::vector<OutputRecord>& records) {
    std::lock_guard<std::mutex> out(output.output_lock_);
    std::lock_guard<std::mutex> handoff(output.handoff_lock_);
    output.handoff_.drain();
    output.handoff_.collect(spares, records);
}

std::optional<HeldReport> held_picture_report(PictureOutput& output) {
    std::lock_guard<std::mutex> handoff(output.handoff_lock_);
    return output.handoff_.held_report();
}

std::size_t waiting_picture_count(PictureOutput& output) {
    std::lock_guard<std::mutex> handoff(output.handoff_lock_);
    return output.handoff_.queued();
}

std::uint64_t output_interval(PictureOutput& output) {
    std::lock_guard<std::mutex> handoff(output.handoff_lock_);
    return output.handoff_.interval();
}

}  // namespace corvantine::plugin
