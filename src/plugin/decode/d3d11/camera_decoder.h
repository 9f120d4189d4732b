#pragma once
// The camera source's decoding stage: one hardware decoder per stream
// configuration, one sample at a time, and read-back of each picture as tight
// NV12 into a pooled buffer. Everything here stays on the thread that opened it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "decoder/d3d11/hevc_decoder.h"
#include "decoder/d3d11/read_back.h"
#include "plugin/decode/d3d11/payload_pool.h"
#include "plugin/decode/d3d11/pooled_picture.h"
#include "protocol/wire/camera_message.h"

namespace corvantine::plugin {

// The variable that names the graphics adapter to decode on.
inline constexpr std::string_view kAdapterVariable = "CORVANTINE_CAMERA_ADAPTER";

class CameraDecoder {
public:
    CameraDecoder(CameraDecoder&&) = default;
    CameraDecoder& operator=(CameraDecoder&&) = default;

    std::uint64_t width() const { return width_; }
    std::uint64_t height() const { return height_; }
    // The number of the last sample given, 0 before the first.
    std::uint64_t sample_count() const { return samples_; }
    const PayloadPoolHandle& pool() const { return pool_; }
    const decoder::AdapterInfo& adapter() const { return decoder_.adapter(); }
    // Whether the device was lost and the decoder waits for a key frame to open again.
    bool waiting_for_new_device() const { return lost_; }

private:
    friend Result<CameraDecoder, std::string> open_camera_decoder(const protocol::StreamConfig& config,
                                                                  std::size_t held);
    friend Result<std::optional<PooledPicture>, std::string> decode_sample(CameraDecoder& decoder,
                                                                           std::span<const std::uint8_t> sample);

    CameraDecoder(decoder::HevcDecoder decoder, std::vector<std::uint8_t> record, std::size_t held);

    decoder::HevcDecoder decoder_;
    std::vector<decoder::DecodedPicture> output_;
    PayloadPoolHandle pool_;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
    std::uint64_t samples_ = 0;
    // What a new device needs to open the decoder again.
    std::vector<std::uint8_t> record_;
    std::size_t held_ = 0;
    // The first sample number the current device decodes.
    std::uint64_t device_from_ = 1;
    bool lost_ = false;
};

// How the adapter variable's value names an adapter.
struct AdapterChoice {
    enum class Kind { luid, index } kind = Kind::luid;
    std::uint64_t value = 0;
};

// "0x" and hexadecimal digits name a LUID, decimal digits an index; one leading
// "+" is allowed after "0x" or at the start. Nothing for any other value.
std::optional<AdapterChoice> parse_adapter_choice(std::string_view value);

// The adapter LUID the variable names now: none when unset, or the refusal text.
Result<std::optional<std::uint64_t>, std::string> adapter_from_environment();

// True when the adapters were listed and none of them decodes HEVC.
bool no_adapter_decodes_hevc();

Result<CameraDecoder, std::string> open_camera_decoder(const protocol::StreamConfig& config, std::size_t held);

// Nothing when the decoder gave no picture for the sample.
Result<std::optional<PooledPicture>, std::string> decode_sample(CameraDecoder& decoder,
                                                                std::span<const std::uint8_t> sample);

// Reads a picture on the adapter back into memory; a picture in memory stays as
// it is. The picture stays on the adapter when the read fails.
void read_picture_nv12(PooledPicture& picture);

// Copies the visible rows and columns of the mapped planes into the buffer as
// tight NV12; false (the buffer then unusable) when a plane is too short or
// its pitch narrower than the width.
bool copy_nv12_planes(const decoder::PlaneView& y, const decoder::PlaneView& uv, std::uint64_t width,
                      std::uint64_t height, PictureBytes& buffer);

}  // namespace corvantine::plugin
