#pragma once
// Streams, stream configurations and a reference read-back for the decoding
// stage's tests: the reference is the decoder's own read-back with the visible
// rows and columns copied here, so that the checks hold whatever the device
// draws into its pictures.

#include <corvantine_platform/video_device.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "decoder/d3d11/hevc_decoder.h"
#include "decoder/d3d11/read_back.h"
#include "decoder/d3d11_support.h"
#include "protocol/wire/camera_message.h"

namespace corvantine::plugin::test_support {

using decoder::test_support::annex_b_samples;
using decoder::test_support::read_file;
using decoder::test_support::StreamSample;

struct Stream {
    protocol::StreamConfig config;
    std::vector<StreamSample> samples;
};

inline Stream load_stream(const std::string& hvcc, const std::string& hevc) {
    Stream stream;
    stream.config.codec = protocol::VideoCodec::Hevc;
    stream.config.fps = 30;
    stream.config.record = read_file(hvcc);
    stream.samples = annex_b_samples(read_file(hevc));
    return stream;
}

// 128 x 72, IDR pictures at 0 and 3 of 6.
inline Stream idr_restart() {
    return load_stream(decoder::test_support::decoding_fixture("idr_restart.hvcc"),
                       decoder::test_support::decoding_fixture("idr_restart.hevc"));
}
inline Stream fixture_stream(const std::string& name) {
    return load_stream(decoder::test_support::decoder_fixture(name + ".hvcc"),
                       decoder::test_support::decoder_fixture(name + ".hevc"));
}

// Tight NV12 of `count` pictures from sample `first` on (a random access
// picture), as the decoder itself reads them back when it starts there.
inline std::vector<std::vector<std::uint8_t>> reference_pictures(const Stream& stream, std::size_t count,
                                                                 std::size_t first = 0) {
    auto decoder = decoder::HevcDecoder::open(stream.config.record, std::nullopt, count);
    EXPECT_TRUE(decoder) << decoder.error().fmt();
    if (!decoder) return {};
    const std::size_t width = decoder->stream().visible_width, height = decoder->stream().visible_height;
    std::vector<std::vector<std::uint8_t>> pictures;
    std::vector<decoder::DecodedPicture> decoded;
    for (std::size_t i = 0; i < count; ++i) {
        decoded.clear();
        auto decoded_one = decoder->decode({stream.samples[first + i].bytes, i + 1}, decoded);
        EXPECT_TRUE(decoded_one) << "reference picture " << first + i << ": " << decoded_one.error().fmt();
        if (decoded.empty()) break;
        std::vector<std::uint8_t> tight;
        auto read = decoder::read_back_picture(decoded[0], [&](const decoder::PlaneView& y, const decoder::PlaneView& uv) {
            for (std::size_t r = 0; r < height; ++r) {
                tight.insert(tight.end(), y.bytes.begin() + r * y.row_pitch, y.bytes.begin() + r * y.row_pitch + width);
            }
            for (std::size_t r = 0; r < height / 2; ++r) {
                tight.insert(tight.end(), uv.bytes.begin() + r * uv.row_pitch,
                             uv.bytes.begin() + r * uv.row_pitch + width);
            }
        });
        EXPECT_TRUE(read);
        pictures.push_back(std::move(tight));
    }
    return pictures;
}

// Sets an environment variable for one scope, or unsets it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace corvantine::plugin::test_support
