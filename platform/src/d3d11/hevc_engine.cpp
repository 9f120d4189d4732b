// libavcodec decoding one picture at a time into a texture slice.

#include "hevc_engine.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "video_memory.h"

namespace corvantine_platform::d3d11 {

namespace {

std::string av_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

constexpr int kLineAlign = 64;
// Past each plane's end, for the decoder's wide reads and writes.
constexpr std::size_t kPlanePadding = 256;

AVBufferRef* video_memory_buffer(void*, std::size_t bytes) {
    auto* memory = new VideoMemory(bytes);
    AVBufferRef* buffer = av_buffer_create(
        memory->data(), bytes, [](void* opaque, std::uint8_t*) { delete static_cast<VideoMemory*>(opaque); }, memory,
        0);
    if (buffer == nullptr) delete memory;
    return buffer;
}

// One picture of the frame's size and format in a buffer of the engine's pool.
int get_picture_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto* engine = static_cast<HevcEngine*>(context->opaque);
    const auto format = static_cast<AVPixelFormat>(frame->format);
    if (format != AV_PIX_FMT_YUV420P) return avcodec_default_get_buffer2(context, frame, flags);
    int width = frame->width, height = frame->height;
    int aligns[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(context, &width, &height, aligns);
    int lines[4] = {};
    if (av_image_fill_linesizes(lines, format, width) < 0) return AVERROR(EINVAL);
    std::size_t offsets[4] = {};
    std::size_t total = 0;
    for (int plane = 0; plane < 3; ++plane) {
        lines[plane] = (lines[plane] + kLineAlign - 1) / kLineAlign * kLineAlign;
        const int rows = plane == 0 ? height : (height + 1) / 2;
        offsets[plane] = total;
        total += static_cast<std::size_t>(lines[plane]) * static_cast<std::size_t>(rows) + kPlanePadding;
    }
    if (engine->picture_pool == nullptr || engine->picture_pool_bytes != total) {
        av_buffer_pool_uninit(&engine->picture_pool);
        engine->picture_pool = av_buffer_pool_init2(total, nullptr, video_memory_buffer, nullptr);
        engine->picture_pool_bytes = total;
        if (engine->picture_pool == nullptr) return AVERROR(ENOMEM);
    }
    frame->buf[0] = av_buffer_pool_get(engine->picture_pool);
    if (frame->buf[0] == nullptr) return AVERROR(ENOMEM);
    for (int plane = 0; plane < 3; ++plane) {
        frame->data[plane] = frame->buf[0]->data + offsets[plane];
        frame->linesize[plane] = lines[plane];
    }
    frame->extended_data = frame->data;
    return 0;
}

}  // namespace

HevcEngine::~HevcEngine() {
    // The codec first: its pictures go back to the pool, which then frees itself.
    context_.reset();
    frame_.reset();
    av_buffer_pool_uninit(&picture_pool);
}

std::unique_ptr<HevcEngine> HevcEngine::make() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) return nullptr;
    std::unique_ptr<HevcEngine> engine(new HevcEngine());
    engine->context_ = std::make_unique<LibavObject<AVCodecContext>>(avcodec_alloc_context3(codec), avcodec_free_context);
    engine->packet_ = std::make_unique<LibavObject<AVPacket>>(av_packet_alloc(), av_packet_free);
    engine->frame_ = std::make_unique<LibavObject<AVFrame>>(av_frame_alloc(), av_frame_free);
    AVCodecContext* context = engine->context_->get();
    if (context == nullptr || engine->packet_->get() == nullptr || engine->frame_->get() == nullptr) return nullptr;
    // One thread: each picture comes out whole before the next is given,
    // and the picture buffers are asked for on the card's thread alone.
    context->thread_count = 1;
    context->thread_type = 0;
    context->opaque = engine.get();
    context->get_buffer2 = get_picture_buffer;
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
