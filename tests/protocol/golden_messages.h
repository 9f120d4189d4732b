#pragma once
// Every message type with every field set, as bytes written by hand from the
// message tables and as the Python codec's description of the same message.
// The C++ codec and the Python peer are both checked against these.

#include <string>
#include <vector>

#include "protocol/wire/camera_message.h"
#include "protocol/wire/control_message.h"
#include "protocol/wire/hub_request.h"
#include "protocol/wire/replay_message.h"
#include "wire_test_support.h"

namespace corvantine::protocol::test {

template <class Message>
struct Golden {
    std::string name;
    Message message;
    std::string hex;
    std::string json;  // corvantine_codec's form
};

inline ByteView video_payload() {
    static const Bytes payload = from_hex("00000002 4001");
    return payload;
}
inline ByteView sound_payload() {
    static const Bytes payload = from_hex("21ab");
    return payload;
}

inline std::vector<Golden<CameraMessage>> camera_goldens() {
    CameraStatus status;
    status.values = {-0.5f, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    status.counts = {0x0102, 0x0304, 0x0506, 0x0708, 0x090A};
    status.capabilities = 0x81;
    status.lens = Lens{3};
    status.focus = FocusMode{2};
    status.flags = 0x55;
    return {
        {"hello", Hello{5, "cam-1", "iPhone", "Platform A"},
         "01 0500 05 63616d2d31 06 6950686f6e65 0a 506c6174666f726d2041",
         R"({"type":"hello","version":5,"camera_id":"cam-1","device_label":"iPhone","camera_name":"Platform A"})"},
        {"hello_unicode", Hello{5, "", "OBS", "Caméra"}, "01 0500 00 03 4f4253 07 43616dc3a97261",
         R"({"type":"hello","version":5,"camera_id":"","device_label":"OBS","camera_name":"Caméra"})"},
        {"stream_config_video", StreamConfig{0x01020304, VideoCodec::Hevc, 1920, 1080, 60, {0xaa, 0xbb, 0xcc}, {}},
         "02 04030201 01 8007 3804 3c00 03000000 aabbcc 00",
         R"({"type":"stream_config","epoch":16909060,"video_codec":1,"width":1920,"height":1080,"fps":60,
             "record":"aabbcc","audio":null})"},
        {"stream_config_aac",
         StreamConfig{7, VideoCodec::H264, 1280, 720, 30, {0x01}, AudioConfig{48000, 2, {0x12, 0x10}}},
         "02 07000000 02 0005 d002 1e00 01000000 01 01 80bb0000 02 0200 1210",
         R"({"type":"stream_config","epoch":7,"video_codec":2,"width":1280,"height":720,"fps":30,"record":"01",
             "audio":{"sample_rate":48000,"channels":2,"asc":"1210"}})"},
        {"frame_video_key",
         MediaFrame{9, Track::Video, true, 0x11223344, 0x0102030405060708, 0x1112131415161718, 16667, video_payload()},
         "03 09000000 00 01 44332211 0807060504030201 1817161514131211 1b410000 000000024001",
         R"({"type":"frame","epoch":9,"track":0,"key_frame":true,"sequence":287454020,
             "capture_us":72623859790382856,"queued_us":1230066625199609624,"duration_us":16667,
             "payload":"000000024001"})"},
        {"frame_sound", MediaFrame{1, Track::Sound, false, 5, 1000000, 1000100, 21333, sound_payload()},
         "03 01000000 01 00 05000000 40420f0000000000 a4420f0000000000 55530000 21ab",
         R"({"type":"frame","epoch":1,"track":1,"key_frame":false,"sequence":5,"capture_us":1000000,
             "queued_us":1000100,"duration_us":21333,"payload":"21ab"})"},
        {"report", SenderReport{{0x11, 0x22, true}, 6000, 4000000, 5000000, 33000, 12345, 3},
         "04 11 22 01 7017 00093d00 404b4c00 e8800000 39300000 03000000",
         R"({"type":"report","extra1":17,"extra2":34,"extra_flag":true,"frames_x100":6000,"bits":4000000,
             "target_bitrate":5000000,"queued_us":33000,"round_trip_us":12345,"dropped":3})"},
        {"probe", Probe{42, 2000000, 41, 1999000}, "05 2a000000 80841e0000000000 29000000 98801e0000000000",
         R"({"type":"probe","probe_id":42,"sender_us":2000000,"answered_id":41,"answer_arrival_us":1999000})"},
        {"status", status,
         "06 000000bf 00000040 00004040 00008040 0000a040 0000c040 0000e040 00000041 00001041 00002041"
         " 0201 0403 81 03 02 00003041 00004041 00005041 00006041 00007041 00008041 55 0605 0807"
         " 00008841 00009041 0a09",
         R"({"type":"status","values":[-0.5,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18],
             "u16":[258,772,1286,1800,2314],"capabilities":129,"lens":3,"focus":2,"flags":85})"},
        {"name", CameraMessage::Name{"Main"}, "07 04 4d61696e", R"({"type":"name","text":"Main"})"},
        {"format", VideoFormat{1920, 1080, true}, "08 8007 3804 01",
         R"({"type":"format","width":1920,"height":1080,"on_air":true})"},
    };
}

inline std::vector<Golden<ControlMessage>> control_goldens() {
    using C = ControlMessage;
    const auto command = [](std::uint8_t number, CommandParameter parameter) {
        return C(CameraCommand{number, parameter});
    };
    return {
        {"probe_answer", C::ProbeAnswer{42, 2000000, 5000000}, "81 2a000000 80841e0000000000 404b4c0000000000",
         R"({"type":"probe_answer","probe_id":42,"probe_sender_us":2000000,"arrival_us":5000000})"},
        {"key_frame_request", C::KeyFrameRequest{}, "82", R"({"type":"key_frame_request"})"},
        {"bitrate", C::Bitrate{6000000}, "83 808d5b00", R"({"type":"bitrate","bits_per_second":6000000})"},
        {"receiver_report", C::ReceiverReport{60, 2, 30000, 45000, 70000, Signal::Fair},
         "84 3c000000 02000000 30750000 c8af0000 70110100 02",
         R"({"type":"receiver_report","frames":60,"lost_total":2,"p50_us":30000,"p95_us":45000,
             "largest_gap_us":70000,"signal":2})"},
        {"command_lens", command(0, Lens{2}), "85 00 02", R"({"type":"command","number":0,"parameter":2})"},
        {"command_focus", command(1, FocusMode{1}), "85 01 01", R"({"type":"command","number":1,"parameter":1})"},
        {"command_two_floats", command(2, std::array<float, 2>{0.25f, -1.0f}), "85 02 0000803e 000080bf",
         R"({"type":"command","number":2,"parameter":[0.25,-1.0]})"},
        {"command_float", command(3, 1.5f), "85 03 0000c03f", R"({"type":"command","number":3,"parameter":1.5})"},
        {"command_flag", command(5, true), "85 05 01", R"({"type":"command","number":5,"parameter":true})"},
        {"command_none", command(6, std::monostate{}), "85 06", R"({"type":"command","number":6,"parameter":null})"},
        {"command_u16", command(8, std::uint16_t{0x1234}), "85 08 3412",
         R"({"type":"command","number":8,"parameter":4660})"},
        {"command_float_and_flag", command(9, FloatAndFlag{2.0f, true}), "85 09 00000040 01",
         R"({"type":"command","number":9,"parameter":[2.0,true]})"},
        {"command_last", command(17, false), "85 11 00", R"({"type":"command","number":17,"parameter":false})"},
        {"name", C::Name{"Booth"}, "86 05 426f6f7468", R"({"type":"name","text":"Booth"})"},
        {"on_air", C::OnAir{true}, "87 01", R"({"type":"on_air","on_air":true})"},
        {"off_air", C::OnAir{false}, "87 00", R"({"type":"on_air","on_air":false})"},
    };
}

inline std::vector<Golden<HubRequest>> hub_goldens() {
    using H = HubRequest;
    return {
        {"on_air", H::OnAir{true}, "c1 01", R"({"type":"on_air","on_air":true})"},
        {"off_air", H::OnAir{false}, "c1 00", R"({"type":"on_air","on_air":false})"},
        {"clip_ready", H::ClipReady{7}, "c2 07000000", R"({"type":"clip_ready","task_id":7})"},
        {"clip_done", H::ClipDone{0x01020304}, "c3 04030201", R"({"type":"clip_done","task_id":16909060})"},
    };
}

// Replay messages are only read here, so these are the reader's cases.
inline std::vector<Golden<ReplayMessage>> replay_goldens() {
    using R = ReplayMessage;
    return {
        {"clip_start", R::ClipStart{5, 0x0102030405060708, 0x1112131415161718, 50},
         "c8 05000000 0807060504030201 1817161514131211 32",
         R"({"type":"clip_start","task_id":5,"start_us":72623859790382856,"end_us":1230066625199609624,"speed":50})"},
        {"play", R::Play{9}, "c9 09000000", R"({"type":"play","task_id":9})"},
        {"end", R::End{0xfffffffe}, "ca feffffff", R"({"type":"end","task_id":4294967294})"},
        {"camera_frame",
         R::Camera{MediaFrame{1, Track::Sound, false, 5, 1000000, 1000100, 21333, sound_payload()}},
         "03 01000000 01 00 05000000 40420f0000000000 a4420f0000000000 55530000 21ab",
         R"({"type":"camera","message":{"type":"frame","epoch":1,"track":1,"key_frame":false,"sequence":5,
             "capture_us":1000000,"queued_us":1000100,"duration_us":21333,"payload":"21ab"}})"},
        {"camera_config", R::Camera{StreamConfig{3, VideoCodec::Hevc, 1920, 1080, 50, {0x01, 0x02}, {}}},
         "02 03000000 01 8007 3804 3200 02000000 0102 00",
         R"({"type":"camera","message":{"type":"stream_config","epoch":3,"video_codec":1,"width":1920,
             "height":1080,"fps":50,"record":"0102","audio":null}})"},
    };
}

}  // namespace corvantine::protocol::test
