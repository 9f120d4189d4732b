// libavcodec decoding one picture at a time into a texture slice.

#include "hevc_engine.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace corvantine_platform::d3d11 {

namespace {

std::string av_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

std::unique_ptr<HevcEngine> HevcEngine::make() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) return nullptr;
    std::unique_ptr<HevcEngine> engine(new HevcEngine());
    engine->context_ = std::make_unique<LibavObject<AVCodecContext>>(avcodec_alloc_context3(codec), avcodec_free_context);
    engine->packet_ = std::make_unique<LibavObject<AVPacket>>(av_packet_alloc(), av_packet_free);
    engine->frame_ = std::make_unique<LibavObject<AVFrame>>(av_frame_alloc(), av_frame_free);
    AVCodecContext* context = engine->context_->get();
    if (context == nullptr || engine->packet_->get() == nullptr || engine->frame_->get() == nullptr) return nullptr;
    // One thread: each picture comes out whole before the next is given.
    context->thread_count = 1;
    if (avcodec_open2(context, codec, nullptr) < 0) return nullptr;
    return engine;
}

std::optional<std::string> HevcEngine::decode(const std::vector<std::uint8_t>& units, std::uint8_t* nv12,
                                              UINT row_pitch, UINT texture_height, UINT width, UINT height) {
    padded_.assign(units.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded_.data(), units.data(), units.size());
    AVPacket* packet = packet_->get();
    packet->data = padded_.data();
    packet->size = static_cast<int>(units.size());
    AVCodecContext* context = context_->get();
    if (const int sent = avcodec_send_packet(context, packet); sent < 0) {
        return "libavcodec refused the picture: " + av_text(sent);
    }
    AVFrame* frame = frame_->get();
    if (const int got = avcodec_receive_frame(context, frame); got < 0) {
        return "libavcodec gave no picture: " + av_text(got);
    }
    std::optional<std::string> error;
    if (frame->format != AV_PIX_FMT_YUV420P || static_cast<UINT>(frame->width) != width ||
        static_cast<UINT>(frame->height) != height) {
        error = "libavcodec gave a picture of another size or format";
    } else {
        for (UINT row = 0; row < height; ++row) {
            std::memcpy(nv12 + std::size_t{row} * row_pitch, frame->data[0] + std::size_t{row} * frame->linesize[0],
                        width);
        }
        std::uint8_t* uv = nv12 + std::size_t{row_pitch} * texture_height;
        for (UINT row = 0; row < height / 2; ++row) {
            const std::uint8_t* u = frame->data[1] + std::size_t{row} * frame->linesize[1];
            const std::uint8_t* v = frame->data[2] + std::size_t{row} * frame->linesize[2];
            std::uint8_t* out = uv + std::size_t{row} * row_pitch;
            for (UINT x = 0; x < width / 2; ++x) {
                out[2 * x] = u[x];
                out[2 * x + 1] = v[x];
            }
        }
    }
    av_frame_unref(frame);
    // A picture decoded is a picture out; anything more is a fault of the rebuilt stream.
    if (!error && avcodec_receive_frame(context, frame) != AVERROR(EAGAIN)) {
        av_frame_unref(frame);
        error = "libavcodec gave more than one picture";
    }
    return error;
}

}  // namespace corvantine_platform::d3d11
