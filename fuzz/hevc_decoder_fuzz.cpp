// A camera's configuration record and samples through HevcDecoder on the
// simulated device, with a device call made to fail now and then. Input: two
// bytes of setup, then a 2-byte big-endian record length, the record, then
// samples, each behind a 2-byte big-endian length (the slice header target's
// layout behind the setup).
//
// Setup byte 0: bits 0-4 the call that fails (none past the list), bits 5-7
// how many calls of it pass first. Byte 1: bits 0-1 the pictures the caller
// holds, bits 2-3 the render targets the device asks for, bit 4 the failure
// lasts, bit 5 small decoder buffers, bit 6 the latest picture is read back,
// bit 7 the decoder is dropped before its pictures.
//
// Whatever the bytes: no crash, every failure a value with a text, a decode
// appends one picture of its own slot and sample or nothing, never runs out
// of slots while the caller holds no more than it said, and once the decoder
// and its pictures are gone the device has no object left.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <corvantine_platform/video_device.h>

#include "decoder/d3d11/hevc_decoder.h"
#include "decoder/d3d11/read_back.h"

using namespace corvantine::decoder;
namespace cp = corvantine_platform;

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

bool take(std::span<const std::uint8_t>& input, std::span<const std::uint8_t>& out) {
    if (input.size() < 2) return false;
    const std::size_t length = std::size_t{input[0]} << 8 | input[1];
    input = input.subspan(2);
    if (length > input.size()) return false;
    out = input.first(length);
    input = input.subspan(length);
    return true;
}

constexpr const char* kCalls[] = {
    "CreateDXGIFactory1",
    "IDXGIFactory1::EnumAdapters1",
    "IDXGIAdapter1::GetDesc1",
    "D3D11CreateDevice",
    "ID3D11VideoDevice::GetVideoDecoderProfile",
    "ID3D11VideoDevice::CheckVideoDecoderFormat",
    "ID3D11VideoDevice::GetVideoDecoderConfigCount",
    "ID3D11VideoDevice::GetVideoDecoderConfig",
    "ID3D11VideoDevice::CreateVideoDecoder",
    "ID3D11VideoDevice::CreateVideoDecoderOutputView",
    "ID3D11Device::CreateTexture2D",
    "ID3D11VideoContext::DecoderBeginFrame",
    "ID3D11VideoContext::GetDecoderBuffer",
    "ID3D11VideoContext::ReleaseDecoderBuffer",
    "ID3D11VideoContext::SubmitDecoderBuffers",
    "ID3D11VideoContext::DecoderEndFrame",
    "ID3D11DeviceContext::CopySubresourceRegion",
    "ID3D11DeviceContext::Map",
};
// No busy code: a busy DecoderBeginFrame is retried for a second.
constexpr HRESULT kCodes[] = {E_FAIL, E_OUTOFMEMORY, DXGI_ERROR_DEVICE_REMOVED, E_INVALIDARG};

void set_up_machine(std::uint8_t calls, std::uint8_t options) {
    // Small sizes keep each open's textures cheap.
    auto adapter = cp::hevc_adapter(L"Simulated HEVC Adapter", {0x4242, 0}, 0x10DE, 1u + ((options >> 2) & 3) * 3);
    adapter.max_decode_width = 256;
    adapter.max_decode_height = 256;
    const bool small = options & 0x20;
    adapter.picture_parameters_size = small ? 200 : 4096;
    adapter.slice_control_size = small ? 16 : 4096;
    adapter.bitstream_size = small ? 256 : 32 * 1024;
    cp::set_adapters({adapter});
    const std::size_t call = calls & 31;
    if (call < std::size(kCalls)) {
        cp::fail_call(kCalls[call], kCodes[(calls >> 5) & 3], options & 0x10 ? -1 : 1, calls >> 5);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    if (input.size() < 2) return 0;
    const std::uint8_t calls = input[0];
    const std::uint8_t options = input[1];
    input = input.subspan(2);
    std::span<const std::uint8_t> record;
    if (!take(input, record)) return 0;

    require(cp::live_objects() == 0);
    set_up_machine(calls, options);
    const std::size_t held = options & 3;
    std::optional<HevcDecoder> decoder;
    {
        auto opened = HevcDecoder::open(record, std::nullopt, held);
        if (!opened) {
            require(!opened.error().fmt().empty());
            require(cp::live_objects() == 0);
            return 0;
        }
        decoder.emplace(std::move(*opened));
    }
    require(decoder->slot_count() == decoder->stream().slots.size());

    std::vector<DecodedPicture> pictures;
    std::span<const std::uint8_t> bytes;
    std::uint64_t number = 0;
    while (take(input, bytes)) {
        const std::size_t before = pictures.size();
        const std::size_t submitted = cp::decoded_pictures().size();
        auto decoded = decoder->decode({bytes, ++number}, pictures);
        if (!decoded) {
            const std::string text = decoded.error().fmt();
            require(!text.empty() && pictures.size() == before);
            require(text.find("no free picture slot") == std::string::npos);
            continue;
        }
        require(pictures.size() == before + 1);
        const DecodedPicture& picture = pictures.back();
        require(picture.holder && picture.bundle && picture.sample_number == number);
        require(picture.index < decoder->slot_count());
        // The device decoded that picture into that slot.
        const auto on_device = cp::decoded_pictures();
        require(on_device.size() == submitted + 1 && on_device.back().slot == picture.index);
        if (options & 0x40) {
            auto read = read_back_picture(picture, [](const PlaneView& y, const PlaneView& uv) {
                require(!y.bytes.empty() && !uv.bytes.empty() && y.row_pitch > 0 && uv.row_pitch > 0);
            });
            if (!read) require(!read.error().fmt().empty());
        }
        // The caller keeps no more pictures than it said.
        if (pictures.size() > held) pictures.erase(pictures.begin());
    }
    // A sample number not after the last one is refused before anything is read.
    if (number > 0) {
        const std::size_t before = pictures.size();
        auto again = decoder->decode({bytes, number}, pictures);
        require(!again && !again.error().fmt().empty() && pictures.size() == before);
    }

    if (options & 0x80) {
        decoder.reset();
        pictures.clear();
    } else {
        pictures.clear();
        decoder.reset();
    }
    require(cp::live_objects() == 0);
    return 0;
}
