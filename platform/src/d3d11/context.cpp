// The immediate context: staging copies, Map and Unmap, and the video context's
// decode calls with the checks a driver's debug layer makes.

#include <algorithm>
#include <cstring>
#include <string>

#include "decode_engine.h"
#include "hevc_rebuild.h"
#include "simulation.h"

namespace corvantine_platform::d3d11 {

namespace {

constexpr UINT kMapDoNotWait = 0x100000;

// DXVA_PicParams_HEVC, as Microsoft's DXVA HEVC documentation lays it out.
constexpr std::size_t kPicParamsSize = 232;
constexpr std::size_t kSliceEntrySize = 10;  // DXVA_Slice_HEVC_Short

template <class T>
T read_at(const std::uint8_t* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

std::string buffer_name(UINT type) { return "decoder buffer type " + std::to_string(type); }

}  // namespace

Context::Context(Device* device) : DeviceChild(device) {}

// A device that outlives its context hands out a new one on the next request.
Context::~Context() { device()->forget_context(); }

HRESULT Context::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (interface_matches<IUnknown, ID3D11DeviceChild, ID3D11DeviceContext>(riid)) {
        *object = static_cast<ID3D11DeviceContext*>(this);
    } else if ((riid == uuid_of<ID3D11VideoContext>::value || riid == uuid_of<ID3D11VideoContext1>::value) &&
               device()->adapter().offers_video_interfaces &&
               device()->adapter().offers_video_context) {
        *object = static_cast<ID3D11VideoContext1*>(this);
    } else {
        return E_NOINTERFACE;
    }
    add_ref();
    return S_OK;
}

void Context::GetDevice(ID3D11Device** out) { *out = device_or_self(); }

HRESULT Context::Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type, UINT map_flags,
                     D3D11_MAPPED_SUBRESOURCE* mapped) {
    const InsideCall inside_call;
    check_thread("ID3D11DeviceContext::Map");
    const auto held = device()->hold();
    Texture* texture = as_texture(resource, device(), "Map");
    if (subresource >= texture->desc().ArraySize) return E_INVALIDARG;
    if (texture->state(subresource).mapped) misuse("Map of a subresource that is already mapped");
    if (const HRESULT hr = device()->gate("ID3D11DeviceContext::Map"); FAILED(hr)) return hr;
    const D3D11_TEXTURE2D_DESC& d = texture->desc();
    const bool reads = map_type == D3D11_MAP_READ || map_type == D3D11_MAP_READ_WRITE;
    const bool writes = map_type != D3D11_MAP_READ;
    // Only staging textures map, and only for the access they were made with.
    if (d.Usage != D3D11_USAGE_STAGING || mapped == nullptr || (map_flags & ~kMapDoNotWait) != 0 ||
        map_type == D3D11_MAP_WRITE_DISCARD || map_type == D3D11_MAP_WRITE_NO_OVERWRITE ||
        (reads && !(d.CPUAccessFlags & D3D11_CPU_ACCESS_READ)) ||
        (writes && !(d.CPUAccessFlags & D3D11_CPU_ACCESS_WRITE))) {
        return E_INVALIDARG;
    }
    texture->state(subresource).mapped = true;
    mapped->pData = texture->slice(subresource).data();
    mapped->RowPitch = texture->row_pitch();
    mapped->DepthPitch = texture->row_pitch() * texture->memory_rows();
    return S_OK;
}

void Context::Unmap(ID3D11Resource* resource, UINT subresource) {
    const InsideCall inside_call;
    check_thread("ID3D11DeviceContext::Unmap");
    const auto held = device()->hold();
    Texture* texture = as_texture(resource, device(), "Unmap");
    if (subresource >= texture->desc().ArraySize || !texture->state(subresource).mapped) {
        misuse("Unmap of a subresource that is not mapped");
    }
    texture->state(subresource).mapped = false;
}

void Context::CopySubresourceRegion(ID3D11Resource* destination, UINT destination_subresource, UINT x, UINT y,
                                    UINT z, ID3D11Resource* source, UINT source_subresource,
                                    const D3D11_BOX* source_box) {
    const InsideCall inside_call;
    check_thread("ID3D11DeviceContext::CopySubresourceRegion");
    const auto held = device()->hold();
    // A lost device copies nothing.
    const bool lost = FAILED(device()->gate("ID3D11DeviceContext::CopySubresourceRegion"));
    Texture* to = as_texture(destination, device(), "CopySubresourceRegion");
    Texture* from = as_texture(source, device(), "CopySubresourceRegion");
    if (source_box != nullptr) misuse("CopySubresourceRegion with a source box is not simulated");
    if (destination_subresource >= to->desc().ArraySize || source_subresource >= from->desc().ArraySize) {
        misuse("CopySubresourceRegion with a subresource outside its texture");
    }
    if (to == from && destination_subresource == source_subresource) {
        misuse("CopySubresourceRegion onto its own source");
    }
    if (to->desc().Format != from->desc().Format) misuse("CopySubresourceRegion between formats");
    if (!to->may_touch() || !from->may_touch()) {
        misuse("CopySubresourceRegion on a keyed-mutex texture whose mutex this device does not hold");
    }
    if (to->state(destination_subresource).mapped || from->state(source_subresource).mapped) {
        misuse("CopySubresourceRegion on a mapped subresource");
    }
    if (from->state(source_subresource).decoding || to->state(destination_subresource).decoding) {
        misuse("CopySubresourceRegion of a picture between DecoderBeginFrame and DecoderEndFrame");
    }
    const UINT width = from->desc().Width;
    const UINT height = from->desc().Height;
    if (lost) return;
    const bool planar = from->desc().Format == DXGI_FORMAT_NV12;
    if (z != 0 || x + width > to->desc().Width || y + height > to->desc().Height ||
        (planar && (x % 2 != 0 || y % 2 != 0))) {
        misuse("CopySubresourceRegion past the destination");
    }
    const std::size_t row_bytes = std::size_t{width} * bytes_per_pixel(from->desc().Format);
    const std::uint8_t* in = from->slice(source_subresource).data();
    std::uint8_t* out = to->slice(destination_subresource).data();
    const std::size_t in_pitch = from->row_pitch();
    const std::size_t out_pitch = to->row_pitch();
    const std::size_t bpp = bytes_per_pixel(from->desc().Format);
    for (UINT row = 0; row < height; ++row) {
        std::memcpy(out + (y + row) * out_pitch + x * bpp, in + row * in_pitch, row_bytes);
    }
    if (planar) {
        const std::uint8_t* in_uv = in + in_pitch * from->desc().Height;
        std::uint8_t* out_uv = out + out_pitch * to->desc().Height;
        for (UINT row = 0; row < height / 2; ++row) {
            std::memcpy(out_uv + (y / 2 + row) * out_pitch + x, in_uv + row * in_pitch, row_bytes);
        }
    }
}

void Context::CopyResource(ID3D11Resource* destination, ID3D11Resource* source) {
    const InsideCall inside_call;
    check_thread("ID3D11DeviceContext::CopyResource");
    const auto held = device()->hold();
    Texture* to = as_texture(destination, device(), "CopyResource");
    Texture* from = as_texture(source, device(), "CopyResource");
    const D3D11_TEXTURE2D_DESC& a = to->desc();
    const D3D11_TEXTURE2D_DESC& b = from->desc();
    if (to == from || a.Width != b.Width || a.Height != b.Height || a.Format != b.Format || a.ArraySize != b.ArraySize) {
        misuse("CopyResource between textures that differ or are one");
    }
    if (a.Usage == D3D11_USAGE_IMMUTABLE) misuse("CopyResource into an immutable texture");
    for (UINT i = 0; i < a.ArraySize; ++i) CopySubresourceRegion(destination, i, 0, 0, 0, source, i, nullptr);
}

VideoDecoder* Context::as_decoder(ID3D11VideoDecoder* decoder, const char* call) {
    auto* d = dynamic_cast<VideoDecoder*>(decoder);
    if (d == nullptr) misuse(std::string(call) + " without a video decoder of this layer");
    if (d->device() != device()) misuse(std::string(call) + " with a video decoder of another device");
    return d;
}

HRESULT Context::DecoderBeginFrame(ID3D11VideoDecoder* decoder, ID3D11VideoDecoderOutputView* view, UINT key_size,
                                   const void* key) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::DecoderBeginFrame");
    VideoDecoder* d = as_decoder(decoder, "DecoderBeginFrame");
    auto* v = dynamic_cast<OutputView*>(view);
    if (v == nullptr || v->device() != device()) misuse("DecoderBeginFrame without an output view of this device");
    if (d->frame()) misuse("DecoderBeginFrame while the decoder's previous frame has not ended");
    const UINT slice = v->desc().Texture2D.ArraySlice;
    if (v->texture()->state(slice).mapped) misuse("DecoderBeginFrame into a mapped picture");
    if (const HRESULT hr = device()->gate("ID3D11VideoContext::DecoderBeginFrame"); FAILED(hr)) return hr;
    if (begin_frame_pending() || d->engine().full()) return E_PENDING;
    if ((key_size != 0) != (key != nullptr) || key != nullptr || v->desc().DecodeProfile != d->desc().Guid ||
        v->texture()->desc().Width < d->desc().SampleWidth || v->texture()->desc().Height < d->desc().SampleHeight) {
        return E_INVALIDARG;
    }
    v->AddRef();
    d->frame().emplace();
    d->frame()->view = v;
    for (std::size_t i = 0; i < d->buffer_memory.size(); ++i) {
        d->frame()->buffers[i].bytes = std::move(d->buffer_memory[i]);
    }
    d->engine().take_units(d->frame()->units, d->frame()->unit_sizes);
    v->texture()->state(slice).decoding = true;
    return S_OK;
}

HRESULT Context::GetDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type, UINT* size,
                                  void** buffer) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::GetDecoderBuffer");
    VideoDecoder* d = as_decoder(decoder, "GetDecoderBuffer");
    if (!d->frame()) misuse("GetDecoderBuffer outside DecoderBeginFrame and DecoderEndFrame");
    if (static_cast<UINT>(type) >= d->frame()->buffers.size()) return E_INVALIDARG;
    DecoderBuffer& b = d->frame()->buffers[type];
    if (b.held) misuse("GetDecoderBuffer for " + buffer_name(type) + ", which is held and not released");
    if (const HRESULT hr = device()->gate("ID3D11VideoContext::GetDecoderBuffer"); FAILED(hr)) return hr;
    if (size == nullptr || buffer == nullptr) return E_INVALIDARG;
    const SimulatedAdapter& a = device()->adapter();
    UINT bytes;
    switch (type) {
        case D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS:
            bytes = a.picture_parameters_size;
            break;
        case D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL:
            bytes = a.slice_control_size;
            break;
        case D3D11_VIDEO_DECODER_BUFFER_BITSTREAM:
            bytes = a.bitstream_size;
            break;
        case D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX:
            bytes = 4096;
            break;
        default:
            return E_INVALIDARG;  // not a buffer of HEVC decoding
    }
    // The driver's memory holds what was there before, never zeros to rely on,
    // nor this decoder's last frame (a driver may hand out another buffer):
    // a fill each time, in the memory kept from the last frame.
    b.bytes.assign(bytes, 0xCD);
    b.held = true;
    b.obtained = true;
    *size = bytes;
    *buffer = b.bytes.data();
    return S_OK;
}

HRESULT Context::ReleaseDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::ReleaseDecoderBuffer");
    VideoDecoder* d = as_decoder(decoder, "ReleaseDecoderBuffer");
    if (!d->frame() || static_cast<UINT>(type) >= d->frame()->buffers.size() || !d->frame()->buffers[type].held) {
        misuse("ReleaseDecoderBuffer of " + buffer_name(type) + ", which was not handed out");
    }
    d->frame()->buffers[type].held = false;
    if (const HRESULT hr = device()->gate("ID3D11VideoContext::ReleaseDecoderBuffer"); FAILED(hr)) return hr;
    return S_OK;
}

HRESULT Context::SubmitDecoderBuffers(ID3D11VideoDecoder* decoder, UINT count,
                                      const D3D11_VIDEO_DECODER_BUFFER_DESC* buffers) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::SubmitDecoderBuffers");
    VideoDecoder* d = as_decoder(decoder, "SubmitDecoderBuffers");
    if (!d->frame()) misuse("SubmitDecoderBuffers outside DecoderBeginFrame and DecoderEndFrame");
    DecoderFrame& frame = *d->frame();
    if (frame.picture) misuse("a second SubmitDecoderBuffers in one frame is not simulated");
    for (const auto& b : frame.buffers) {
        if (b.held) misuse("SubmitDecoderBuffers while a decoder buffer is still held");
    }
    if (count == 0 || buffers == nullptr) return E_INVALIDARG;
    const D3D11_VIDEO_DECODER_BUFFER_DESC* by_type[9] = {};
    for (UINT i = 0; i < count; ++i) {
        const auto& desc = buffers[i];
        if (static_cast<UINT>(desc.BufferType) >= 9 || !frame.buffers[desc.BufferType].obtained) {
            misuse("SubmitDecoderBuffers of " + buffer_name(desc.BufferType) + ", which was not filled in this frame");
        }
        if (by_type[desc.BufferType] != nullptr) return E_INVALIDARG;
        if (desc.DataOffset != 0 || desc.pIV != nullptr || desc.IVSize != 0 || desc.PartialEncryption) {
            misuse("SubmitDecoderBuffers with offsets or encryption is not simulated");
        }
        if (std::size_t{desc.DataSize} > frame.buffers[desc.BufferType].bytes.size()) return E_INVALIDARG;
        by_type[desc.BufferType] = &desc;
    }
    if (const HRESULT hr = device()->gate("ID3D11VideoContext::SubmitDecoderBuffers"); FAILED(hr)) return hr;
    const auto* pp_desc = by_type[D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS];
    const auto* matrix_desc = by_type[D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX];
    const auto* slice_desc = by_type[D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL];
    const auto* bits_desc = by_type[D3D11_VIDEO_DECODER_BUFFER_BITSTREAM];
    if (pp_desc == nullptr || slice_desc == nullptr || bits_desc == nullptr || pp_desc->DataSize != kPicParamsSize ||
        slice_desc->DataSize == 0 || slice_desc->DataSize % kSliceEntrySize != 0 ||
        (matrix_desc != nullptr && matrix_desc->DataSize != sizeof(DXVA_Qmatrix_HEVC))) {
        return E_INVALIDARG;
    }
    if (d->config().ConfigBitstreamRaw != 1) {
        misuse("a decoder made with ConfigBitstreamRaw " + std::to_string(d->config().ConfigBitstreamRaw) +
               " reads long slice control entries, not the short ones submitted");
    }
    if (!IsEqualGUID(d->config().guidConfigBitstreamEncryption, kNoEncryption)) {
        misuse("a decoder made for an encrypted bitstream was given one in the clear");
    }

    DXVA_PicParams_HEVC pp;
    std::memcpy(&pp, frame.buffers[D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS].bytes.data(), sizeof pp);
    apply_tamper(pp);
    std::optional<DXVA_Qmatrix_HEVC> matrices;
    if (matrix_desc != nullptr) {
        matrices.emplace();
        std::memcpy(&*matrices, frame.buffers[D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX].bytes.data(),
                    sizeof *matrices);
    }
    const UINT slot = frame.view->desc().Texture2D.ArraySlice;
    SubmittedPicture picture{};
    picture.slot = slot;
    picture.poc = pp.CurrPicOrderCntVal;
    picture.status_number = pp.StatusReportFeedbackNumber;
    const UINT min_cb = 1u << (pp.log2_min_luma_coding_block_size_minus3 + 3);
    const UINT coded_width = UINT{pp.PicWidthInMinCbsY} * min_cb;
    const UINT coded_height = UINT{pp.PicHeightInMinCbsY} * min_cb;
    if (coded_width != d->desc().SampleWidth || coded_height != d->desc().SampleHeight) {
        misuse("a picture of " + std::to_string(coded_width) + "x" + std::to_string(coded_height) +
               " on a decoder made for " + std::to_string(d->desc().SampleWidth) + "x" +
               std::to_string(d->desc().SampleHeight));
    }
    // The references as submitted, for the record; the card checks them as it decodes.
    if (recording_decoded()) {
        for (std::size_t i = 0; i < 15; ++i) {
            if (pp.RefPicList[i].bPicEntry != 0xFF) {
                picture.references.push_back({pp.RefPicList[i].Index7Bits, pp.PicOrderCntValList[i]});
            }
        }
        auto list_pocs = [&](const UCHAR* list, std::vector<INT>& out) {
            for (std::size_t i = 0; i < 8; ++i) {
                if (list[i] < 15 && pp.RefPicList[list[i]].bPicEntry != 0xFF) out.push_back(pp.PicOrderCntValList[list[i]]);
            }
        };
        list_pocs(pp.RefPicSetStCurrBefore, picture.before_pocs);
        list_pocs(pp.RefPicSetStCurrAfter, picture.after_pocs);
    }

    // The slice control entries must cover the bitstream, one whole NAL unit each.
    const std::uint8_t* slices = frame.buffers[D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL].bytes.data();
    const std::uint8_t* bits = frame.buffers[D3D11_VIDEO_DECODER_BUFFER_BITSTREAM].bytes.data();
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t covered = 0;
    for (std::size_t i = 0; i < slice_desc->DataSize / kSliceEntrySize; ++i) {
        const std::uint8_t* entry = slices + i * kSliceEntrySize;
        const UINT location = read_at<UINT>(entry, 0);
        const UINT bytes = read_at<UINT>(entry, 4);
        const USHORT chopping = read_at<USHORT>(entry, 8);
        if (chopping != 0) misuse("slices split across buffers are not simulated");
        if (std::size_t{location} + bytes > bits_desc->DataSize || bytes < 6) {
            misuse("slice " + std::to_string(i) + " lies outside the submitted bitstream");
        }
        if (location != covered) {
            misuse("slice " + std::to_string(i) + " begins at byte " + std::to_string(location) +
                   ", not where the slice before it ended (" + std::to_string(covered) + ")");
        }
        covered = std::size_t{location} + bytes;
        if (bits[location] != 0 || bits[location + 1] != 0 || bits[location + 2] != 1) {
            misuse("slice " + std::to_string(i) + " does not begin with the start code 00 00 01");
        }
        // A NAL unit never ends in a zero byte, so trailing zeros are padding.
        std::size_t end = location + bytes;
        while (end > location + 3 && bits[end - 1] == 0) --end;
        // Three bytes 00 00 0x end a NAL unit for the hardware: what follows is
        // damaged data of this entry, and the unit is decoded as far as it goes.
        for (std::size_t at = location + 3; at + 2 < end; ++at) {
            // Only a zero byte can begin such a run: skip to the next one.
            const void* zero = std::memchr(bits + at, 0, end - 2 - at);
            if (zero == nullptr) break;
            at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bits);
            if (bits[at + 1] == 0 && bits[at + 2] <= 2) {
                end = at;
                break;
            }
        }
        units.emplace_back(bits + location + 3, end - location - 3);
    }
    if (covered != bits_desc->DataSize) {
        misuse("the slice control entries cover " + std::to_string(covered) + " of the " +
               std::to_string(bits_desc->DataSize) + " bitstream bytes submitted");
    }
    // Only the record keeps the hash; a whole picture's bytes are not walked for nothing.
    if (recording_decoded()) picture.slice_hash = slice_hash(units);
    picture.slice_count = static_cast<UINT>(units.size());

    const std::uint32_t pps_id = slice_pps_id(units.front());
    for (const auto& unit : units) {
        if (slice_pps_id(unit) != pps_id) misuse("the slices of one picture name different picture parameter sets");
    }
    frame.params = pp;
    frame.matrices = matrices;
    for (const auto& unit : units) {
        frame.units.insert(frame.units.end(), unit.begin(), unit.end());
        frame.unit_sizes.push_back(unit.size());
    }
    frame.picture = std::move(picture);
    return S_OK;
}

HRESULT Context::DecoderEndFrame(ID3D11VideoDecoder* decoder) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::DecoderEndFrame");
    VideoDecoder* d = as_decoder(decoder, "DecoderEndFrame");
    if (!d->frame()) misuse("DecoderEndFrame without DecoderBeginFrame");
    for (const auto& b : d->frame()->buffers) {
        if (b.held) misuse("DecoderEndFrame while a decoder buffer is still held");
    }
    DecoderFrame frame = std::move(*d->frame());
    d->frame().reset();
    Texture* texture = frame.view->texture();
    const UINT slot = frame.view->desc().Texture2D.ArraySlice;
    texture->state(slot).decoding = false;
    const HRESULT hr = device()->gate("ID3D11VideoContext::DecoderEndFrame");
    if (SUCCEEDED(hr) && frame.picture) {
        // The card checks and decodes after the call returns.
        const RecordPlace place = record_decoded(std::move(*frame.picture));
        d->engine().submit(DecodeJob{texture->memory(), slot, d->desc().SampleWidth, d->desc().SampleHeight,
                                     frame.params, std::move(frame.matrices), std::move(frame.units),
                                     std::move(frame.unit_sizes), place.index, place.generation});
    }
    for (std::size_t i = 0; i < d->buffer_memory.size(); ++i) d->buffer_memory[i] = std::move(frame.buffers[i].bytes);
    frame.view->Release();
    return hr;
}

}  // namespace corvantine_platform::d3d11
