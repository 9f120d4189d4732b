// Every stream the decoder reads, decoded by HevcDecoder on the simulated GPU
// and read back, against ffmpeg's own decode of the same stream: whole NV12
// frames, every frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "d3d11_support.h"
#include "decoder/d3d11/adapter_info.h"
#include "decoder/d3d11/adapter_probe.h"
#include "decoder/d3d11/hevc_decoder.h"
#include "decoder/d3d11/picture_textures.h"
#include "decoder/d3d11/read_back.h"
#include "decoder/hevc/bitstream.h"
#include "decoder/hevc/prepared_picture.h"
#include "support/frame_stamp.h"
#include "support/run_process.h"

namespace corvantine::decoder {
namespace {

namespace cp = corvantine_platform;
using Frame = std::vector<std::uint8_t>;  // tight NV12 of the visible picture

// One fixture stream as a test parameter; the `.hvcc` and `.hevc` files are found by appending
// their extension to `path`.
struct ComparedStream {
    std::string name;
    std::string path;  // without extension
    // True only for decoding fixtures; `differences` checks the stamp only when it is set.
    bool stamped;      // pictures carry their frame number
};

// Lets gtest print the stream's name in failure output instead of the struct's bytes.
void PrintTo(const ComparedStream& s, std::ostream* out) { *out << s.name; }

// Decoder fixtures carry no frame stamp.
ComparedStream decoder_stream(const std::string& name) { return {name, test_support::decoder_fixture(name), false}; }
// Decoding fixtures carry a frame stamp.
ComparedStream decoding_stream(const std::string& name) { return {name, test_support::decoding_fixture(name), true}; }

// ffmpeg's decode, in display order.
std::vector<Frame> ffmpeg_frames(const ComparedStream& s, std::size_t frame_size) {
    // ffmpeg writes raw NV12 to stdout; `-fps_mode passthrough` passes each decoded frame through
    // once, neither dropped nor duplicated, so the frame count can match the sample count.
    const auto result = test::run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", s.path + ".hevc", "-fps_mode", "passthrough",
                                           "-f", "rawvideo", "-pix_fmt", "nv12", "-"});
    EXPECT_EQ(result.exit_code, 0);
    std::vector<Frame> frames;
    // Cuts the output into whole frames; a trailing partial frame is not kept and is flagged by
    // the remainder check below.
    for (std::size_t at = 0; at + frame_size <= result.output.size(); at += frame_size) {
        frames.emplace_back(result.output.begin() + static_cast<std::ptrdiff_t>(at),
                            result.output.begin() + static_cast<std::ptrdiff_t>(at + frame_size));
    }
    EXPECT_EQ(result.output.size() % frame_size, 0u);
    return frames;
}

// Each picture's place in display order, in decoding order: ffprobe lists the
// frames in display order with where each one's packet starts in the stream.
std::vector<std::size_t> display_places(const ComparedStream& s) {
    // ffprobe prints one packet position per frame, one line each, in display order.
    const auto result = test::run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                           "-show_entries", "frame=pkt_pos", "-of", "csv=p=0", s.path + ".hevc"});
    EXPECT_EQ(result.exit_code, 0);
    std::vector<long long> shown;  // packet positions in display order
    for (const auto& line : test::split_lines(result.output)) {
        if (!line.empty()) shown.push_back(std::stoll(line));
    }
    // Packets lie in the stream in decoding order, so sorting their positions gives decoding
    // order. Example: shown = [0, 900, 500] sorts to [0, 500, 900], giving places [0, 2, 1]: the
    // second decoded picture is the third one shown.
    std::vector<long long> decoded = shown;
    std::sort(decoded.begin(), decoded.end());
    std::vector<std::size_t> places;
    for (long long position : decoded) {
        // `find` returns the first match, so two frames with the same position would map to the
        // same place.
        places.push_back(static_cast<std::size_t>(std::find(shown.begin(), shown.end(), position) - shown.begin()));
    }
    return places;
}

struct OurDecode {
    std::uint32_t width = 0, height = 0;
    // The sample index is used to look up the picture's display place in `places`.
    std::vector<std::pair<std::size_t, Frame>> frames;  // sample index and picture, in decoding order
};

// A picture read back as the camera source reads it: the visible rows and
// columns, tightly.
Frame read_frame(const DecodedPicture& picture, std::size_t w, std::size_t h) {
    // NV12 holds a Y plane of w*h bytes plus h/2 rows of w interleaved Cb/Cr bytes. Example:
    // 1920x1080 gives 2073600 + 1036800 = 3110400 bytes.
    Frame frame(w * h * 3 / 2);
    auto read = read_back_picture(picture, [&](const PlaneView& y, const PlaneView& uv) {
        // Copies only the w visible bytes of each row, leaving the pitch padding and any columns
        // beyond the visible width behind.
        for (std::size_t row = 0; row < h; ++row) std::copy_n(y.bytes.data() + row * y.row_pitch, w, frame.data() + row * w);
        for (std::size_t row = 0; row < h / 2; ++row) {
            // UV rows are placed after the h luma rows of the tight frame, the layout ffmpeg's
            // nv12 output uses.
            std::copy_n(uv.bytes.data() + row * uv.row_pitch, w, frame.data() + (h + row) * w);
        }
    });
    EXPECT_TRUE(read) << (read ? "" : read.error().fmt());
    return frame;
}

// Decodes every sample through HevcDecoder and reads each picture back as the
// camera source does: the visible rows and columns, tightly.
OurDecode decode_with_hevc_decoder(const ComparedStream& s) {
    OurDecode out;
    // Opened with 1 as the third argument, the value `decode` in the read-back test passes as its
    // picture count.
    auto decoder = HevcDecoder::open(test_support::read_file(s.path + ".hvcc"), std::nullopt, 1);
    EXPECT_TRUE(decoder) << decoder.error().fmt();
    if (!decoder) return out;
    out.width = decoder->stream().visible_width;
    out.height = decoder->stream().visible_height;
    const std::size_t w = out.width, h = out.height;
    const auto samples = test_support::annex_b_samples(test_support::read_file(s.path + ".hevc"));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::vector<DecodedPicture> held;
        // Each sample is tagged with `i + 1`; `held` receives the pictures this call hands out.
        auto decoded = decoder->decode({samples[i].bytes, i + 1}, held);
        EXPECT_TRUE(decoded) << "sample " << i << ": " << (decoded ? "" : decoded.error().fmt());
        // Stops at the first failing sample; the shorter frame list then shows as a count mismatch
        // in `differences`.
        if (!decoded) return out;
        // The picture this sample produced is the last one handed out.
        out.frames.emplace_back(i, read_frame(held.back(), w, h));
    }
    return out;
}

// Where two frames first differ, or nothing.
std::optional<std::string> first_difference(const Frame& ours, const Frame& theirs, std::size_t width,
                                            std::size_t height) {
    // Both frames have the same size, so `mismatch` reads no further than `theirs` holds.
    const auto at = std::mismatch(ours.begin(), ours.end(), theirs.begin());
    if (at.first == ours.end()) return std::nullopt;
    const auto offset = static_cast<std::size_t>(at.first - ours.begin());
    // Counts every differing byte in the frame, not only those after the first.
    const std::size_t count = static_cast<std::size_t>(std::count_if(
        ours.begin(), ours.end(), [&, i = std::size_t{0}](std::uint8_t b) mutable { return b != theirs[i++]; }));
    // Offsets below w*h lie in Y; the rest are rebased into the UV plane, where a column counts
    // bytes, so Cb and Cr alternate. Example: 64x64 with offset 4100 gives UV row 0 column 4.
    const bool luma = offset < width * height;
    const std::size_t plane_offset = luma ? offset : offset - width * height;
    return std::string(luma ? "Y" : "UV") + " row " + std::to_string(plane_offset / width) + " column " +
           std::to_string(plane_offset % width) + " (" + std::to_string(count) + " bytes differ)";
}

// The differences of a decode from ffmpeg's, one text per differing frame.
std::vector<std::string> differences(const ComparedStream& s, const OurDecode& ours) {
    // Zero when our decode never opened, so ffmpeg is not run and the frames are not compared.
    const std::size_t frame_size = std::size_t{ours.width} * ours.height * 3 / 2;
    if (frame_size == 0) return {"nothing decoded"};
    const auto theirs = ffmpeg_frames(s, frame_size);
    const auto places = display_places(s);
    std::vector<std::string> found;
    const std::size_t samples = test_support::annex_b_samples(test_support::read_file(s.path + ".hevc")).size();
    // Without one ffmpeg frame and one packet position per sample, pictures cannot be matched to
    // frames, so nothing further is compared.
    if (theirs.size() != samples || places.size() != samples) {
        found.push_back("ffmpeg decoded " + std::to_string(theirs.size()) + " frames of " +
                        std::to_string(places.size()) + " packets, the stream has " + std::to_string(samples));
        return found;
    }
    if (ours.frames.size() != samples) {
        found.push_back("HevcDecoder decoded " + std::to_string(ours.frames.size()) + " of " + std::to_string(samples));
    }
    for (const auto& [i, frame] : ours.frames) {
        // Our pictures are in decoding order and ffmpeg's frames in display order; `places[i]`
        // maps one to the other.
        if (auto d = first_difference(frame, theirs[places[i]], ours.width, ours.height)) {
            found.push_back("picture " + std::to_string(i) + " (frame " + std::to_string(places[i]) + "): " + *d);
        }
        // Test writers tell frames apart by their stamp.
        if (s.stamped && test::read_frame_stamp(frame.data(), ours.width) != places[i]) {
            found.push_back("picture " + std::to_string(i) + " does not show the stamp of frame " +
                            std::to_string(places[i]));
        }
    }
    // The simulated device records an error text for each picture it could not decode correctly;
    // any such text counts as a difference even if the pixels agree.
    for (const auto& p : cp::decoded_pictures()) {
        if (!p.decode_error.empty()) found.push_back("the device: " + p.decode_error);
    }
    return found;
}

// Compares the full HevcDecoder path, the camera source's way of decoding.
std::vector<std::string> differences(const ComparedStream& s) { return differences(s, decode_with_hevc_decoder(s)); }

class FfmpegAgreement : public test_support::SimulatedMachine, public ::testing::WithParamInterface<ComparedStream> {};

TEST_P(FfmpegAgreement, EveryFrameIsBitExact) {
    const auto found = differences(GetParam());
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// Puts a sample's picture through the device as HevcDecoder does, but without
// its display order rule; with `matrices`, an inverse quantization matrix buffer too.
void submit(ID3D11VideoContext* video, ID3D11VideoDecoder* decoder, ID3D11VideoDecoderOutputView* view,
            const PreparedPicture& picture, const DXVA_Qmatrix_HEVC* matrices) {
    // Calls follow the device's frame order: BeginFrame on the picture's output view, fill and
    // release each buffer, submit them, then EndFrame.
    ASSERT_EQ(video->DecoderBeginFrame(decoder, view, 0, nullptr), S_OK);
    // Maps a device buffer of the given type, lets `write` fill it and report the bytes it used,
    // then releases it; the returned size becomes that buffer's DataSize.
    auto fill = [&](D3D11_VIDEO_DECODER_BUFFER_TYPE type, const std::function<std::size_t(std::span<std::uint8_t>)>& write) {
        UINT size = 0;
        void* memory = nullptr;
        EXPECT_EQ(video->GetDecoderBuffer(decoder, type, &size, &memory), S_OK);
        const std::size_t used = write({static_cast<std::uint8_t*>(memory), size});
        EXPECT_EQ(video->ReleaseDecoderBuffer(decoder, type), S_OK);
        return static_cast<UINT>(used);
    };
    std::vector<DXVA_Slice_HEVC_Short> control;
    // Slot 0 is picture parameters, 1 slice control, 2 bitstream and 3 matrices. Only the first
    // three are submitted unless matrices are given, so slot 3 stays unused without them.
    D3D11_VIDEO_DECODER_BUFFER_DESC buffers[4] = {};
    buffers[0].BufferType = D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS;
    buffers[0].DataSize = fill(buffers[0].BufferType, [&](std::span<std::uint8_t> b) {
        std::memcpy(b.data(), &picture.pic_params, sizeof picture.pic_params);
        return sizeof picture.pic_params;
    });
    buffers[2].BufferType = D3D11_VIDEO_DECODER_BUFFER_BITSTREAM;
    // The bitstream is written before the slice control because writing it yields the slice
    // control entries; on failure the size is 0 and `control` stays empty.
    buffers[2].DataSize = fill(buffers[2].BufferType, [&](std::span<std::uint8_t> b) -> std::size_t {
        auto written = write_bitstream(picture.slices, b);
        EXPECT_TRUE(written) << (written ? "" : written.error().fmt());
        if (!written) return 0;
        control = written->slices;
        return written->size;
    });
    buffers[1].BufferType = D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL;
    buffers[1].DataSize = fill(buffers[1].BufferType, [&](std::span<std::uint8_t> b) {
        std::memcpy(b.data(), control.data(), control.size() * sizeof control[0]);
        return control.size() * sizeof control[0];
    });
    if (matrices != nullptr) {
        buffers[3].BufferType = D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX;
        buffers[3].DataSize = fill(buffers[3].BufferType, [&](std::span<std::uint8_t> b) {
            std::memcpy(b.data(), matrices, sizeof *matrices);
            return sizeof *matrices;
        });
    }
    // Submits 4 descriptors with the matrix buffer, otherwise 3.
    EXPECT_EQ(video->SubmitDecoderBuffers(decoder, matrices != nullptr ? 4 : 3, buffers), S_OK);
    EXPECT_EQ(video->DecoderEndFrame(decoder), S_OK);
}

// Every picture of the stream through the device in decoding order, with the
// stream layer of HevcDecoder, read back as HevcDecoder's pictures are.
OurDecode decode_on_the_device(const ComparedStream& s, const DXVA_Qmatrix_HEVC* matrices = nullptr) {
    OurDecode out;
    auto stream = parse_config_record(test_support::read_file(s.path + ".hvcc"), true, std::nullopt);
    EXPECT_TRUE(stream) << stream.error().fmt();
    if (!stream) return out;
    // Asks for at least the DPB size plus two slots, then at least the device config's minimum
    // render target count.
    EXPECT_TRUE(grow_picture_slots(*stream, stream->dpb_size + 2));
    auto adapters = list_adapters();
    EXPECT_TRUE(adapters && !adapters->empty());
    if (!adapters || adapters->empty()) return out;
    // `probed` is an error or an optional device; an empty optional means the adapter was probed
    // but gives no device for this request.
    auto probed = probe_adapter(adapters->front().adapter.get(), decode_request(stream->coded_width, stream->coded_height));
    EXPECT_TRUE(probed && probed->has_value());
    if (!probed || !probed->has_value()) return out;
    ProbedDevice& gpu = **probed;
    EXPECT_TRUE(grow_picture_slots(*stream, gpu.config.ConfigMinRenderTargetBuffCount));
    // One texture array with a slice per picture slot, plus the staging texture and height used by
    // read-back.
    auto textures = create_picture_array(gpu.device.get(), stream->coded_width, stream->coded_height, stream->slots.size());
    EXPECT_TRUE(textures);
    if (!textures) return out;
    const DecodeRequest request = decode_request(stream->coded_width, stream->coded_height);
    ComRef<ID3D11VideoDecoder> decoder;
    EXPECT_EQ(gpu.video_device->CreateVideoDecoder(&request, &gpu.config, decoder.put()), S_OK);
    // One output view per slot, so a picture's slot selects the surface it is decoded into.
    auto views = create_output_views(gpu.video_device.get(), textures->array.get(), stream->slots.size());
    ComRef<ID3D11VideoContext> video = gpu.context.query<ID3D11VideoContext>();
    EXPECT_TRUE(views && video && decoder);
    if (!views || !video || !decoder) return out;
    // The bundle carries what `read_back_picture` reads from; each DecodedPicture shares it, so
    // the context and textures stay alive while any picture is held.
    auto bundle = std::make_shared<SurfaceBundle>();
    bundle->context = gpu.context;
    bundle->array = textures->array;
    bundle->staging = textures->staging;
    bundle->height = textures->height;

    out.width = stream->visible_width;
    out.height = stream->visible_height;
    const std::size_t w = out.width, h = out.height;
    const auto samples = test_support::annex_b_samples(test_support::read_file(s.path + ".hevc"));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Every sample is parsed, prepared, submitted and finished in decoding order, with no
        // display order check, unlike HevcDecoder.
        auto slices = read_sample(*stream, samples[i].bytes);
        EXPECT_TRUE(slices) << "sample " << i << ": " << (slices ? "" : slices.error().fmt());
        if (!slices) return out;
        auto picture = prepare_picture(*stream, *slices);
        EXPECT_TRUE(picture) << "sample " << i << ": " << (picture ? "" : picture.error().fmt());
        if (!picture) return out;
        submit(video.get(), decoder.get(), (*views)[picture->slot()].get(), *picture, matrices);
        FinishedPicture finished = finish_picture(*picture, *stream);
        // Built directly from the finished picture's holder and slot, tagged `i + 1` as
        // HevcDecoder's pictures are.
        DecodedPicture decoded{std::move(finished.holder), finished.slot, bundle, i + 1};
        out.frames.emplace_back(i, read_frame(decoded, w, h));
    }
    return out;
}

// What HevcDecoder refuses as out of display order (B pictures, the upper
// temporal layer, RASL pictures) is the decoder's rule, not the device's: the
// device decodes every such picture alike with ffmpeg.
class ReorderedOnTheDevice : public test_support::SimulatedMachine, public ::testing::WithParamInterface<ComparedStream> {};

TEST_P(ReorderedOnTheDevice, EveryFrameIsBitExact) {
    const OurDecode ours = decode_on_the_device(GetParam());
    const auto samples = test_support::annex_b_samples(test_support::read_file(GetParam().path + ".hevc")).size();
    // Every sample must reach the device, since nothing here is refused.
    EXPECT_EQ(ours.frames.size(), samples);
    const auto found = differences(GetParam(), ours);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

INSTANTIATE_TEST_SUITE_P(Streams, ReorderedOnTheDevice,
                         ::testing::Values(decoder_stream("reference_sets"), decoder_stream("temporal_layers"),
                                           decoder_stream("open_gop"), decoder_stream("plain"),
                                           decoder_stream("small_ctu"), decoder_stream("two_slices"),
                                           decoder_stream("pps_tools"), decoding_stream("qp_and_list_lengths_reordered")),
                         [](const ::testing::TestParamInfo<ComparedStream>& info) {
                             // Stamped streams get a `stamped_` prefix so test names show which
                             // streams check stamps.
                             return std::string(info.param.stamped ? "stamped_" : "") + info.param.name;
                         });

// HevcDecoder refuses scaling lists, so the device's matrices are shown on a
// plain stream with scaling lists switched on: flat matrices of 16 scale as no
// lists do and must decode alike with ffmpeg, any other must not.
struct Matrices {
    const char* name;
    // Written by memset into every byte of the matrix buffer.
    UCHAR value;  // every coefficient, DC included
    // Whether the decode must match ffmpeg's.
    bool agrees;
};

void PrintTo(const Matrices& m, std::ostream* out) { *out << m.name; }

class ScalingMatricesOnTheDevice : public test_support::SimulatedMachine, public ::testing::WithParamInterface<Matrices> {};

TEST_P(ScalingMatricesOnTheDevice, ReachTheDecode) {
    DXVA_Qmatrix_HEVC matrices;
    // memset fills every coefficient of every list with the same byte, DC values included.
    std::memset(&matrices, GetParam().value, sizeof matrices);
    // The device then sees scaling lists switched on for each picture and applies the submitted
    // matrices.
    cp::tamper_picture_parameters([](DXVA_PicParams_HEVC& p) { p.scaling_list_enabled_flag = 1; });
    const ComparedStream s = decoding_stream("p_pictures");
    const auto found = differences(s, decode_on_the_device(s, &matrices));
    // Flat 16 must agree with ffmpeg; 40 must produce differences.
    EXPECT_EQ(found.empty(), GetParam().agrees) << ::testing::PrintToString(found);
}

INSTANTIATE_TEST_SUITE_P(Matrices, ScalingMatricesOnTheDevice,
                         ::testing::Values(Matrices{"flat", 16, true}, Matrices{"coarser", 40, false}),
                         [](const ::testing::TestParamInfo<Matrices>& info) { return std::string(info.param.name); });

class DecoderRefusals : public test_support::SimulatedMachine {};

// HevcDecoder refuses every picture of the upper temporal layer: the first
// picture out of display order with the reordering fault, those that predict
// from a refused one as missing their reference.
TEST_F(DecoderRefusals, TemporalLayerPicturesAreRefusedAsReordering) {
    const ComparedStream s = decoder_stream("temporal_layers");
    auto decoder = HevcDecoder::open(test_support::read_file(s.path + ".hvcc"), std::nullopt, 1);
    ASSERT_TRUE(decoder) << decoder.error().fmt();
    const auto samples = test_support::annex_b_samples(test_support::read_file(s.path + ".hevc"));
    int upper = 0, refused = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::vector<DecodedPicture> held;
        auto decoded = decoder->decode({samples[i].bytes, i + 1}, held);
        // The low three bits of the second NAL header byte hold nuh_temporal_id_plus1, so a value
        // above 1 means a temporal layer above the base.
        const bool upper_layer = (samples[i].slices.front()[1] & 7) > 1;
        upper += upper_layer;
        if (upper_layer) {
            EXPECT_FALSE(decoded) << "sample " << i;
        }
        if (decoded) continue;
        // `refused++ == 0` is true only for the first refused sample, which must fail with the
        // reordering fault.
        if (refused++ == 0) {
            EXPECT_EQ(decoded.error(), DecodeError(StreamFault::tools(StreamTool::reordering))) << decoded.error().fmt();
        } else {
            // Those that predict from a refused picture miss their reference.
            EXPECT_TRUE(decoded.error() == DecodeError(StreamFault::tools(StreamTool::reordering)) ||
                        decoded.error().fmt().find("is missing") != std::string::npos)
                << decoded.error().fmt();
        }
    }
    // Guards against a stream with no upper-layer pictures, which would make the loop check
    // nothing.
    EXPECT_GT(upper, 0);
}

// Scaling lists are refused at open, default and coded lists alike.
TEST_F(DecoderRefusals, ScalingListStreamsAreRefusedAtOpen) {
    // Both fixtures are refused at open with the scaling-lists fault.
    for (const char* name : {"scaling_lists", "scaling_list_data"}) {
        auto decoder =
            HevcDecoder::open(test_support::read_file(test_support::decoder_fixture(name) + ".hvcc"), std::nullopt, 1);
        ASSERT_FALSE(decoder) << name;
        EXPECT_EQ(decoder.error(), DecodeError(StreamFault::tools(StreamTool::scaling_lists))) << decoder.error().fmt();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FfmpegAgreement,
    ::testing::Values(decoder_stream("camera_1080p"), decoder_stream("odd_size"), decoder_stream("no_deblock"),
                      decoding_stream("p_pictures"), decoding_stream("idr_restart"),
                      decoding_stream("one_reference"), decoding_stream("two_references"),
                      decoding_stream("four_references"), decoding_stream("four_slices"),
                      decoding_stream("sign_hiding"), decoding_stream("weighted_prediction"),
                      decoding_stream("short_poc_lsb"),
                      decoding_stream("cra_and_idr"), decoding_stream("p_pps_tools"),
                      decoding_stream("p_small_ctu_slices"), decoding_stream("qp_and_list_lengths"),
                      decoding_stream("camera_1080p_stream")),
    [](const ::testing::TestParamInfo<ComparedStream>& info) {
        // Same naming as the device suite, so the two suites' results can be matched by stream.
        return std::string(info.param.stamped ? "stamped_" : "") + info.param.name;
    });

// A fault in what the decoder submits shows as frames that differ.
struct Tamper {
    const char* name;
    // Name of a decoding fixture; the stamp is checked too.
    const char* stream;
    // Applied to every picture's parameters before the device decodes them.
    std::function<void(DXVA_PicParams_HEVC&)> change;
    bool reordered = false;  // decoded on the device with the stream layer, as HevcDecoder refuses B pictures
};

void PrintTo(const Tamper& t, std::ostream* out) { *out << t.name; }

class WrongSubmission : public test_support::SimulatedMachine, public ::testing::WithParamInterface<Tamper> {};

TEST_P(WrongSubmission, MakesTheComparisonFail) {
    // Installed before decoding, so every submitted picture carries the change.
    cp::tamper_picture_parameters(GetParam().change);
    const ComparedStream s = decoding_stream(GetParam().stream);
    // Reordered streams go through the device directly, as HevcDecoder would refuse their B
    // pictures before any comparison.
    const auto found = GetParam().reordered ? differences(s, decode_on_the_device(s)) : differences(s);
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
                   // 0xFF marks an empty entry; `last` ends at the highest filled index. `last >
                   // 0` keeps at least one reference: {3, 1, 0xFF, ...} becomes {3, 0xFF, ...},
                   // and a single-reference picture is left alone.
                   int last = -1;
                   for (int i = 0; i < 8; ++i) {
                       if (p.RefPicSetStCurrBefore[i] != 0xFF) last = i;
                   }
                   if (last > 0) p.RefPicSetStCurrBefore[last] = 0xFF;
               }},
        Tamper{"sign_hiding_left_out", "sign_hiding",
               [](DXVA_PicParams_HEVC& p) { p.sign_data_hiding_enabled_flag = 0; }},
        // The stream's PPSs give values other than 0, which a decoder that wrote 0 would lose.
        Tamper{"init_qp_left_at_zero", "qp_and_list_lengths", [](DXVA_PicParams_HEVC& p) { p.init_qp_minus26 = 0; }},
        Tamper{"list_0_length_left_at_zero", "qp_and_list_lengths",
               [](DXVA_PicParams_HEVC& p) { p.num_ref_idx_l0_default_active_minus1 = 0; }},
        // x265 gives list 1 no length of its own; B slices that take the default read one entry.
        Tamper{"list_1_length_one_longer", "qp_and_list_lengths_reordered",
               [](DXVA_PicParams_HEVC& p) { ++p.num_ref_idx_l1_default_active_minus1; }, true}),
    [](const ::testing::TestParamInfo<Tamper>& info) { return std::string(info.param.name); });

// A field that does not fit the stream the card decodes is refused by the
// card, the field named in the first error it gives.
struct FieldTamper {
    const char* name;
    // Its stamped flag does not matter here, as only the device's errors are checked.
    ComparedStream stream;
    bool reordered;  // decoded on the device with the stream layer, as HevcDecoder refuses B pictures
    std::function<void(DXVA_PicParams_HEVC&)> change;
    // Text that must appear in the device's first error.
    const char* field;
};

void PrintTo(const FieldTamper& t, std::ostream* out) { *out << t.name; }

class WrongField : public test_support::SimulatedMachine, public ::testing::WithParamInterface<FieldTamper> {};

// Frames are not compared; the test only requires that the first error the device records names
// the changed field.
TEST_P(WrongField, IsRefusedByTheCardWithItsName) {
    const FieldTamper& t = GetParam();
    cp::tamper_picture_parameters(t.change);
    if (t.reordered) {
        // The decode's own result is ignored; only the device's records matter.
        decode_on_the_device(t.stream);
    } else {
        decode_with_hevc_decoder(t.stream);
    }
    std::string first_error;
    // Takes the earliest picture with an error; if none is found, `first_error` stays empty and
    // the expectation fails.
    for (const auto& p : cp::decoded_pictures()) {
        if (!p.decode_error.empty()) {
            first_error = p.decode_error;
            break;
        }
    }
    EXPECT_NE(first_error.find(t.field), std::string::npos) << "first error: \"" << first_error << '"';
}

// True when the first RefPicList entry holds a picture, 0xFF marking an empty entry.
bool has_references(const DXVA_PicParams_HEVC& p) { return p.RefPicList[0].bPicEntry != 0xFF; }

INSTANTIATE_TEST_SUITE_P(
    Fields, WrongField,
    ::testing::Values(
        FieldTamper{"rps_bits_zero", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.wNumBitsForShortTermRPSInSlice = 0; },
                    "wNumBitsForShortTermRPSInSlice"},
        FieldTamper{"rps_bits_one_short", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) {
                        // The guard keeps the count from wrapping below zero.
                        if (p.wNumBitsForShortTermRPSInSlice > 0) --p.wNumBitsForShortTermRPSInSlice;
                    },
                    "wNumBitsForShortTermRPSInSlice"},
        FieldTamper{"rps_bits_for_an_idr_picture", decoding_stream("idr_restart"), false,
                    [](DXVA_PicParams_HEVC& p) {
                        // Only IDR pictures are changed; they code no short-term set in the slice,
                        // so any nonzero count is wrong.
                        if (p.IdrPicFlag) p.wNumBitsForShortTermRPSInSlice = 4;
                    },
                    "wNumBitsForShortTermRPSInSlice"},
        // Two references on each other's surfaces: each names a surface that holds the other picture.
        FieldTamper{"reference_surfaces_swapped", decoding_stream("four_references"), false,
                    [](DXVA_PicParams_HEVC& p) {
                        // Swaps only when a second reference exists, so both entries name a real
                        // surface.
                        if (p.RefPicList[1].bPicEntry != 0xFF) std::swap(p.RefPicList[0], p.RefPicList[1]);
                    },
                    "RefPicList[0] names surface"},
        FieldTamper{"reference_on_the_next_surface", decoding_stream("one_reference"), false,
                    [](DXVA_PicParams_HEVC& p) {
                        // Steps to the next of surfaces 0 to 3, wrapping: 3 becomes 0.
                        if (has_references(p)) p.RefPicList[0].Index7Bits = (p.RefPicList[0].Index7Bits + 1) % 4;
                    },
                    "RefPicList[0] names surface"},
        FieldTamper{"every_poc_1000_later", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) {
                        // Shifting the current POC and every used reference POC by the same amount
                        // keeps their distances, yet the device still reports the current POC.
                        p.CurrPicOrderCntVal += 1000;
                        // RefPicList and PicOrderCntValList both have 15 entries.
                        for (int i = 0; i < 15; ++i) {
                            if (p.RefPicList[i].bPicEntry != 0xFF) p.PicOrderCntValList[i] += 1000;
                        }
                    },
                    "CurrPicOrderCntVal"},
        FieldTamper{"reference_poc_one_earlier", decoding_stream("one_reference"), false,
                    [](DXVA_PicParams_HEVC& p) {
                        // Only pictures that have a first reference are changed.
                        if (has_references(p)) --p.PicOrderCntValList[0];
                    },
                    "PicOrderCntValList[0]"},
        FieldTamper{"poc_of_an_empty_entry", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.PicOrderCntValList[14] = 3; }, "PicOrderCntValList[14]"},
        FieldTamper{"used_reference_left_out", decoding_stream("four_references"), false,
                    [](DXVA_PicParams_HEVC& p) {
                        // Same cut as `reference_index_dropped`: the highest entry goes only when
                        // at least two are filled.
                        int last = -1;
                        for (int i = 0; i < 8; ++i) {
                            if (p.RefPicSetStCurrBefore[i] != 0xFF) last = i;
                        }
                        if (last > 0) p.RefPicSetStCurrBefore[last] = 0xFF;
                    },
                    "RefPicSetStCurrBefore"},
        FieldTamper{"later_reference_left_out", decoding_stream("qp_and_list_lengths_reordered"), true,
                    [](DXVA_PicParams_HEVC& p) {
                        // Unlike the cuts of RefPicSetStCurrBefore, `last >= 0` drops even a lone
                        // entry.
                        int last = -1;
                        for (int i = 0; i < 8; ++i) {
                            if (p.RefPicSetStCurrAfter[i] != 0xFF) last = i;
                        }
                        // Pictures with no later reference are left unchanged.
                        if (last >= 0) p.RefPicSetStCurrAfter[last] = 0xFF;
                    },
                    "RefPicSetStCurrAfter"},
        FieldTamper{"long_term_current_reference", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.RefPicSetLtCurr[0] = 0; }, "RefPicSetLtCurr"},
        FieldTamper{"no_reordering_claimed", decoding_stream("qp_and_list_lengths_reordered"), true,
                    [](DXVA_PicParams_HEVC& p) { p.NoPicReorderingFlag = 1; }, "NoPicReorderingFlag"},
        FieldTamper{"no_bi_prediction_claimed", decoding_stream("qp_and_list_lengths_reordered"), true,
                    [](DXVA_PicParams_HEVC& p) { p.NoBiPredFlag = 1; }, "NoBiPredFlag"},
        FieldTamper{"intra_flag_off", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.IntraPicFlag = 0; }, "IntraPicFlag"},
        FieldTamper{"intra_flag_on", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.IntraPicFlag = 1; }, "IntraPicFlag"},
        FieldTamper{"random_access_flag_flipped", decoding_stream("cra_and_idr"), false,
                    [](DXVA_PicParams_HEVC& p) { p.IrapPicFlag = !p.IrapPicFlag; }, "IrapPicFlag"},
        FieldTamper{"idr_flag_on_a_cra_picture", decoding_stream("cra_and_idr"), false,
                    [](DXVA_PicParams_HEVC& p) {
                        // Only IRAP pictures are changed; on IDR pictures the flag is already set,
                        // so only CRA pictures change.
                        if (p.IrapPicFlag) p.IdrPicFlag = 1;
                    },
                    "IdrPicFlag"},
        FieldTamper{"current_picture_long_term", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.CurrPic.AssociatedFlag = 1; }, "CurrPic"},
        FieldTamper{"references_long_term", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) {
                        // Every filled entry is marked long term; empty 0xFF entries are left as
                        // they are.
                        for (auto& entry : p.RefPicList) {
                            if (entry.bPicEntry != 0xFF) entry.AssociatedFlag = 1;
                        }
                    },
                    "AssociatedFlag"},
        FieldTamper{"predicting_set_size_without_prediction", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.ucNumDeltaPocsOfRefRpsIdx = 2; }, "ucNumDeltaPocsOfRefRpsIdx"},
        FieldTamper{"picture_buffer_of_one", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.sps_max_dec_pic_buffering_minus1 = 0; },
                    "sps_max_dec_pic_buffering_minus1"},
        FieldTamper{"picture_buffer_of_sixteen", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.sps_max_dec_pic_buffering_minus1 = 15; },
                    "sps_max_dec_pic_buffering_minus1"},
        FieldTamper{"status_number_zero", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.StatusReportFeedbackNumber = 0; }, "StatusReportFeedbackNumber"},
        FieldTamper{"reserved_bits_1", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.ReservedBits1 = 1; }, "ReservedBits1"},
        FieldTamper{"reserved_bits_2", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.ReservedBits2 = 1; }, "ReservedBits2"},
        FieldTamper{"reserved_bits_3", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.ReservedBits3 = 1; }, "ReservedBits3"},
        FieldTamper{"reserved_bits_4", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.ReservedBits4 = 1; }, "ReservedBits4"},
        FieldTamper{"reserved_bits_5", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.ReservedBits5 = 1; }, "ReservedBits5"},
        FieldTamper{"reserved_bits_6", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.ReservedBits6 = 1; }, "ReservedBits6"},
        FieldTamper{"reserved_bits_7", decoding_stream("p_pictures"), false,
                    [](DXVA_PicParams_HEVC& p) { p.ReservedBits7 = 1; }, "ReservedBits7"}),
    [](const ::testing::TestParamInfo<FieldTamper>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantine::decoder
