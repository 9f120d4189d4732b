#include "decoder/d3d11/hevc_decoder.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "common/sdk_gaps.h"
#include "decoder/d3d11/adapter_probe.h"
#include "decoder/d3d11/gpu_failure.h"
#include "decoder/d3d11/picture_textures.h"
#include "decoder/hevc/bitstream.h"
#include "decoder/hevc/picture_slots.h"
#include "decoder/hevc/prepared_picture.h"

namespace corvantine::decoder {

namespace {

static_assert(sizeof(DXVA_PicParams_HEVC) == 232);
static_assert(sizeof(DXVA_Slice_HEVC_Short) == 10);

constexpr auto kBusyLimit = std::chrono::seconds(1);

bool is_busy(HRESULT hr) {
    return hr == E_PENDING || hr == D3DERR_WASSTILLDRAWING || hr == DXGI_ERROR_WAS_STILL_DRAWING;
}

std::string hex_luid(std::uint64_t luid) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(luid));
    return text;
}

DecodeError does_not_fit(std::size_t needed, UINT size) {
    return DecodeError::message(std::to_string(needed) + " bytes do not fit the decoder's " + std::to_string(size) +
                                " byte buffer");
}

struct ChosenAdapter {
    AdapterInfo info;
    ProbedDevice device;
};

DecodeResult<ChosenAdapter> choose_adapter(std::optional<std::uint64_t> luid,
                                           const DecodeRequest& request) {
    auto listed = list_adapters();
    if (!listed) return fail(std::move(listed).error());
    if (luid) {
        for (ListedAdapter& a : *listed) {
            if (a.info.luid != *luid) continue;
            auto probed = probe_adapter(a.adapter.get(), request);
            if (!probed) return fail(std::move(probed).error());
            if (!probed->has_value()) return fail_message(a.info.description + " does not decode HEVC");
            a.info.decodes = true;
            return ChosenAdapter{std::move(a.info), std::move(**probed)};
        }
        return fail_message("no graphics adapter " + hex_luid(*luid));
    }
    std::optional<DecodeError> first_error;
    for (ListedAdapter& a : *listed) {
        auto probed = probe_adapter(a.adapter.get(), request);
        if (!probed) {
            if (!first_error) first_error = std::move(probed).error();
            continue;
        }
        if (probed->has_value()) {
            a.info.decodes = true;
            return ChosenAdapter{std::move(a.info), std::move(**probed)};
        }
    }
    if (first_error) return fail(std::move(*first_error));
    return fail_message("no graphics adapter here decodes HEVC");
}

}  // namespace

DecodeResult<HevcDecoder> HevcDecoder::open(std::span<const std::uint8_t> record, std::optional<std::uint64_t> luid,
                                            std::size_t held) {
    auto stream = parse_config_record(record, true, std::nullopt);
    if (!stream) return fail(std::move(stream).error());
    // A huge `held` must not wrap round to a small count.
    const std::uint64_t extra = stream->dpb_size + 1;
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t needed = held > most - extra ? most : held + extra;
    if (needed > kMaxPictureSlots) {
        return fail_message("holding " + std::to_string(held) + " pictures needs " + std::to_string(needed) +
                            " picture slots, over the " + std::to_string(kMaxPictureSlots) +
                            " the picture buffer keeps");
    }
    if (auto grown = grow_picture_slots(*stream, needed); !grown) return fail(std::move(grown).error());

    const DecodeRequest request = decode_request(stream->coded_width, stream->coded_height);
    auto chosen = choose_adapter(luid, request);
    if (!chosen) return fail(std::move(chosen).error());
    ProbedDevice& gpu = chosen->device;
    if (auto grown = grow_picture_slots(*stream, gpu.config.ConfigMinRenderTargetBuffCount); !grown) {
        return fail(std::move(grown).error());
    }
    const std::size_t slots = stream->slots.size();

    auto textures = create_picture_array(gpu.device.get(), stream->coded_width, stream->coded_height, slots);
    if (!textures) return fail(std::move(textures).error());

    ComRef<ID3D11VideoDecoder> video_decoder;
    if (const HRESULT hr = gpu.video_device->CreateVideoDecoder(&request, &gpu.config, video_decoder.put());
        FAILED(hr)) {
        return fail(gpu_failure("the GPU's decode engine refused the stream", hr));
    }
    auto views = create_output_views(gpu.video_device.get(), textures->array.get(), slots);
    if (!views) return fail(std::move(views).error());

    HRESULT queried = S_OK;
    ComRef<ID3D11VideoContext> video_context = gpu.context.query<ID3D11VideoContext>(&queried);
    if (!video_context) {
        if (FAILED(queried)) return fail(gpu_failure("D3D11 has no video context", queried));
        return fail_message("D3D11 has no video context");
    }

    HevcDecoder decoder;
    decoder.views_ = std::move(*views);
    decoder.adapter_ = std::move(chosen->info);
    decoder.stream_ = std::move(*stream);
    decoder.bundle_ = std::make_shared<SurfaceBundle>();
    decoder.bundle_->context = std::move(gpu.context);
    decoder.bundle_->array = std::move(textures->array);
    decoder.bundle_->staging = std::move(textures->staging);
    decoder.bundle_->height = textures->height;
    decoder.video_context_ = std::move(video_context);
    decoder.decoder_ = std::move(video_decoder);
    return decoder;
}

DecodeResult<void> HevcDecoder::decode(const CodedSample& sample, std::vector<DecodedPicture>& out) {
    if (last_sample_ && sample.number <= *last_sample_) {
        return fail(DecodeError(StreamFault::of(StreamFaultKind::order)));
    }
    // A sample that fails from here on still uses up its number.
    last_sample_ = sample.number;

    if (auto parsed = parse_sample(stream_, sample.bytes, parse_); !parsed) return parsed;
    if (auto submitted = submit(parse_.picture); !submitted) return submitted;

    FinishedPicture finished = finish_picture(parse_.picture, stream_);
    out.push_back(DecodedPicture{std::move(finished.holder), finished.slot, bundle_, sample.number});
    return Ok{};
}

DecodeResult<void> HevcDecoder::submit(const PreparedPicture& picture) {
    ID3D11VideoDecoderOutputView* view = views_[picture.slot()].get();
    const auto first_try = std::chrono::steady_clock::now();
    HRESULT begun;
    for (;;) {
        begun = video_context_->DecoderBeginFrame(decoder_.get(), view, 0, nullptr);
        if (!is_busy(begun) || std::chrono::steady_clock::now() - first_try >= kBusyLimit) break;
        Sleep(1);
    }
    if (FAILED(begun)) return fail(gpu_failure("the GPU did not start a picture", begun));

    // Gets one buffer, fills it and gives it back, whatever the filling did.
    auto with_buffer = [&](D3D11_VIDEO_DECODER_BUFFER_TYPE type, auto fill) -> DecodeResult<void> {
        UINT size = 0;
        void* memory = nullptr;
        if (const HRESULT hr = video_context_->GetDecoderBuffer(decoder_.get(), type, &size, &memory); FAILED(hr)) {
            return fail(gpu_failure("the GPU gave no buffer for a picture", hr));
        }
        DecodeResult<void> filled = memory == nullptr
                                        ? DecodeResult<void>(fail_message("the GPU gave no buffer for a picture"))
                                        : fill(std::span<std::uint8_t>(static_cast<std::uint8_t*>(memory), size));
        const HRESULT released = video_context_->ReleaseDecoderBuffer(decoder_.get(), type);
        if (!filled) return filled;
        if (FAILED(released)) return fail(gpu_failure("the GPU did not take back a buffer", released));
        return Ok{};
    };

    WrittenBitstream& written = written_;
    auto steps = [&]() -> DecodeResult<void> {
        auto params = with_buffer(D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS,
                                  [&](std::span<std::uint8_t> buffer) -> DecodeResult<void> {
                                      constexpr std::size_t size = sizeof(DXVA_PicParams_HEVC);
                                      if (buffer.size() < size) return fail(does_not_fit(size, buffer.size()));
                                      std::memcpy(buffer.data(), &picture.pic_params, size);
                                      return Ok{};
                                  });
        if (!params) return params;
        auto bits = with_buffer(D3D11_VIDEO_DECODER_BUFFER_BITSTREAM,
                                [&](std::span<std::uint8_t> buffer) -> DecodeResult<void> {
                                    return write_bitstream(picture.slices, buffer, written);
                                });
        if (!bits) return bits;
        const std::size_t control_size = written.slices.size() * sizeof(DXVA_Slice_HEVC_Short);
        auto control = with_buffer(D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL,
                                   [&](std::span<std::uint8_t> buffer) -> DecodeResult<void> {
                                       if (buffer.size() < control_size) {
                                           return fail(does_not_fit(control_size, buffer.size()));
                                       }
                                       std::memcpy(buffer.data(), written.slices.data(), control_size);
                                       return Ok{};
                                   });
        if (!control) return control;

        D3D11_VIDEO_DECODER_BUFFER_DESC buffers[3] = {};
        buffers[0].BufferType = D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS;
        buffers[0].DataSize = sizeof(DXVA_PicParams_HEVC);
        buffers[1].BufferType = D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL;
        buffers[1].DataSize = static_cast<UINT>(control_size);
        buffers[2].BufferType = D3D11_VIDEO_DECODER_BUFFER_BITSTREAM;
        buffers[2].DataSize = static_cast<UINT>(written.size);
        if (const HRESULT hr = video_context_->SubmitDecoderBuffers(decoder_.get(), 3, buffers); FAILED(hr)) {
            return fail(gpu_failure("the GPU refused a picture", hr));
        }
        return Ok{};
    };
    DecodeResult<void> result = steps();
    const HRESULT ended = video_context_->DecoderEndFrame(decoder_.get());
    if (!result) return result;
    if (FAILED(ended)) return fail(gpu_failure("the GPU did not end a picture", ended));
    return Ok{};
}

}  // namespace corvantine::decoder
