// Every stream the decoder reads, decoded by HevcDecoder on the simulated GPU
// and read back, against ffmpeg's own decode of the same stream: whole NV12
// frames, every frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "d3d11_support.h"
#include "decoder/d3d11/hevc_decoder.h"
#include "decoder/d3d11/read_back.h"
#include "support/frame_stamp.h"
#include "support/run_process.h"

namespace corvantine::decoder {
namespace {

namespace cp = corvantine_platform;
using Frame = std::vector<std::uint8_t>;  // tight NV12 of the visible picture

struct Stream {
    std::string name;
    std::string path;  // without extension
    bool stamped;      // pictures carry their frame number
    // B pictures, which the decoder refuses as out of display order (and the
    // pictures that predict from them as missing a reference).
    bool reorders = false;
};

void PrintTo(const Stream& s, std::ostream* out) { *out << s.name; }

Stream decoder_stream(const std::string& name, bool reorders = false) {
    return {name, testing::decoder_fixture(name), false, reorders};
}
Stream decoding_stream(const std::string& name) { return {name, testing::decoding_fixture(name), true}; }

// ffmpeg's decode, in display order.
std::vector<Frame> ffmpeg_frames(const Stream& s, std::size_t frame_size) {
    const auto result = test::run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", s.path + ".hevc", "-fps_mode", "passthrough",
                                           "-f", "rawvideo", "-pix_fmt", "nv12", "-"});
    EXPECT_EQ(result.exit_code, 0);
    std::vector<Frame> frames;
    for (std::size_t at = 0; at + frame_size <= result.output.size(); at += frame_size) {
        frames.emplace_back(result.output.begin() + static_cast<std::ptrdiff_t>(at),
                            result.output.begin() + static_cast<std::ptrdiff_t>(at + frame_size));
    }
    EXPECT_EQ(result.output.size() % frame_size, 0u);
    return frames;
}

// Each picture's place in display order, in decoding order: ffprobe lists the
// frames in display order with where each one's packet starts in the stream.
std::vector<std::size_t> display_places(const Stream& s) {
    const auto result = test::run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                           "-show_entries", "frame=pkt_pos", "-of", "csv=p=0", s.path + ".hevc"});
    EXPECT_EQ(result.exit_code, 0);
    std::vector<long long> shown;  // packet positions in display order
    for (const auto& line : test::split_lines(result.output)) {
        if (!line.empty()) shown.push_back(std::stoll(line));
    }
    std::vector<long long> decoded = shown;
    std::sort(decoded.begin(), decoded.end());
    std::vector<std::size_t> places;
    for (long long position : decoded) {
        places.push_back(static_cast<std::size_t>(std::find(shown.begin(), shown.end(), position) - shown.begin()));
    }
    return places;
}

struct OurDecode {
    std::uint32_t width = 0, height = 0;
    std::vector<std::pair<std::size_t, Frame>> frames;  // sample index and picture, in decoding order
};

bool refused_for_reordering(const DecodeError& e) {
    const std::string text = e.fmt();
    return e == DecodeError(StreamFault::tools(StreamTool::reordering)) || text.find("is missing") != std::string::npos;
}

// Decodes every sample through HevcDecoder and reads each picture back as the
// camera source does: the visible rows and columns, tightly.
OurDecode decode_with_hevc_decoder(const Stream& s) {
    OurDecode out;
    auto decoder = HevcDecoder::open(testing::read_file(s.path + ".hvcc"), std::nullopt, 1);
    EXPECT_TRUE(decoder) << decoder.error().fmt();
    if (!decoder) return out;
    out.width = decoder->stream().visible_width;
    out.height = decoder->stream().visible_height;
    const std::size_t w = out.width, h = out.height;
    const auto samples = testing::annex_b_samples(testing::read_file(s.path + ".hevc"));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::vector<DecodedPicture> held;
        auto decoded = decoder->decode({samples[i].bytes, i + 1}, held);
        if (!decoded && s.reorders && refused_for_reordering(decoded.error())) continue;
        EXPECT_TRUE(decoded) << "sample " << i << ": " << (decoded ? "" : decoded.error().fmt());
        if (!decoded) return out;
        Frame frame(w * h * 3 / 2);
        auto read = read_back_picture(held.back(), [&](const PlaneView& y, const PlaneView& uv) {
            for (std::size_t row = 0; row < h; ++row) std::copy_n(y.bytes.data() + row * y.row_pitch, w, frame.data() + row * w);
            for (std::size_t row = 0; row < h / 2; ++row) {
                std::copy_n(uv.bytes.data() + row * uv.row_pitch, w, frame.data() + (h + row) * w);
            }
        });
        EXPECT_TRUE(read) << (read ? "" : read.error().fmt());
        out.frames.emplace_back(i, std::move(frame));
    }
    return out;
}

// Where two frames first differ, or nothing.
std::optional<std::string> first_difference(const Frame& ours, const Frame& theirs, std::size_t width,
                                            std::size_t height) {
    const auto at = std::mismatch(ours.begin(), ours.end(), theirs.begin());
    if (at.first == ours.end()) return std::nullopt;
    const auto offset = static_cast<std::size_t>(at.first - ours.begin());
    const std::size_t count = static_cast<std::size_t>(std::count_if(
        ours.begin(), ours.end(), [&, i = std::size_t{0}](std::uint8_t b) mutable { return b != theirs[i++]; }));
    const bool luma = offset < width * height;
    const std::size_t plane_offset = luma ? offset : offset - width * height;
    return std::string(luma ? "Y" : "UV") + " row " + std::to_string(plane_offset / width) + " column " +
           std::to_string(plane_offset % width) + " (" + std::to_string(count) + " bytes differ)";
}

// The differences of our decode from ffmpeg's, one text per differing frame.
std::vector<std::string> differences(const Stream& s) {
    const OurDecode ours = decode_with_hevc_decoder(s);
    const std::size_t frame_size = std::size_t{ours.width} * ours.height * 3 / 2;
    if (frame_size == 0) return {"nothing decoded"};
    const auto theirs = ffmpeg_frames(s, frame_size);
    const auto places = display_places(s);
    std::vector<std::string> found;
    const std::size_t samples = testing::annex_b_samples(testing::read_file(s.path + ".hevc")).size();
    if (theirs.size() != samples || places.size() != samples) {
        found.push_back("ffmpeg decoded " + std::to_string(theirs.size()) + " frames of " +
                        std::to_string(places.size()) + " packets, the stream has " + std::to_string(samples));
        return found;
    }
    if (s.reorders ? ours.frames.size() < 2 : ours.frames.size() != samples) {
        found.push_back("HevcDecoder decoded " + std::to_string(ours.frames.size()) + " of " + std::to_string(samples));
    }
    for (const auto& [i, frame] : ours.frames) {
        if (auto d = first_difference(frame, theirs[places[i]], ours.width, ours.height)) {
            found.push_back("picture " + std::to_string(i) + " (frame " + std::to_string(places[i]) + "): " + *d);
        }
        // Test writers tell frames apart by their stamp.
        if (s.stamped && test::read_frame_stamp(frame.data(), ours.width) != places[i]) {
            found.push_back("picture " + std::to_string(i) + " does not show the stamp of frame " +
                            std::to_string(places[i]));
        }
    }
    for (const auto& p : cp::decoded_pictures()) {
        if (!p.decode_error.empty()) found.push_back("the device: " + p.decode_error);
    }
    return found;
}

class FfmpegAgreement : public testing::SimulatedMachine, public ::testing::WithParamInterface<Stream> {};

TEST_P(FfmpegAgreement, EveryFrameIsBitExact) {
    const auto found = differences(GetParam());
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FfmpegAgreement,
    ::testing::Values(decoder_stream("plain", true), decoder_stream("camera_1080p"), decoder_stream("odd_size"),
                      decoder_stream("small_ctu", true), decoder_stream("reference_sets", true),
                      decoder_stream("temporal_layers", true), decoder_stream("two_slices", true),
                      decoder_stream("open_gop", true), decoder_stream("pps_tools", true),
                      decoder_stream("no_deblock"), decoding_stream("p_pictures"), decoding_stream("idr_restart"),
                      decoding_stream("one_reference"), decoding_stream("two_references"),
                      decoding_stream("four_references"), decoding_stream("four_slices"),
                      decoding_stream("sign_hiding"), decoding_stream("weighted_prediction"),
                      decoding_stream("short_poc_lsb"),
                      decoding_stream("cra_and_idr"), decoding_stream("camera_1080p_stream")),
    [](const ::testing::TestParamInfo<Stream>& info) {
        return std::string(info.param.stamped ? "stamped_" : "") + info.param.name;
    });

// A fault in what the decoder submits shows as frames that differ.
struct Tamper {
    const char* name;
    const char* stream;
    std::function<void(DXVA_PicParams_HEVC&)> change;
};

void PrintTo(const Tamper& t, std::ostream* out) { *out << t.name; }

class WrongSubmission : public testing::SimulatedMachine, public ::testing::WithParamInterface<Tamper> {};

TEST_P(WrongSubmission, MakesTheComparisonFail) {
    cp::tamper_picture_parameters(GetParam().change);
    const auto found = differences(decoding_stream(GetParam().stream));
    EXPECT_FALSE(found.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WrongSubmission,
    ::testing::Values(
        Tamper{"init_qp_one_higher", "p_pictures", [](DXVA_PicParams_HEVC& p) { ++p.init_qp_minus26; }},
        Tamper{"chroma_offset_of_another_stream", "two_references",
               [](DXVA_PicParams_HEVC& p) { p.pps_cb_qp_offset = static_cast<CHAR>(p.pps_cb_qp_offset + 2); }},
        // The farthest current reference left out of RefPicSetStCurrBefore.
        Tamper{"reference_index_dropped", "four_references",
               [](DXVA_PicParams_HEVC& p) {
                   int last = -1;
                   for (int i = 0; i < 8; ++i) {
                       if (p.RefPicSetStCurrBefore[i] != 0xFF) last = i;
                   }
                   if (last > 0) p.RefPicSetStCurrBefore[last] = 0xFF;
               }},
        Tamper{"sign_hiding_left_out", "sign_hiding",
               [](DXVA_PicParams_HEVC& p) { p.sign_data_hiding_enabled_flag = 0; }}),
    [](const ::testing::TestParamInfo<Tamper>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantine::decoder
