#pragma once
// Test control of the hardware HEVC encoder transforms that MFTEnum2 finds: one
// per simulated adapter named here, each an asynchronous transform that encodes
// with Debian's libx265. Faults can be injected into every encoder made.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvantine_platform {

struct SimulatedEncoder {
    LUID adapter = {0x1000, 0};
    // MFT_ENUM_HARDWARE_VENDOR_ID_Attribute of its activation object; none when absent.
    std::optional<std::wstring> vendor = L"VEN_10DE";
    std::wstring name = L"Simulated HEVC Encoder MFT";
};

// Replaces the machine's hardware encoders (in enumeration order).
void set_hardware_encoders(std::vector<SimulatedEncoder> encoders);

struct EncoderFaults {
    // After this many outputs the encoder stops: it keeps the inputs it took,
    // gives no output and asks for no input, until the fault is lifted.
    std::optional<unsigned> stall_after_outputs;
    // Output n (counted from 1) is first announced with a format change:
    // ProcessOutput answers MF_E_TRANSFORM_STREAM_CHANGE and the output type
    // must be set again before the picture comes, with a new METransformHaveOutput.
    std::optional<unsigned> stream_change_at_output;
    // After this many inputs the encoder fails: it queues MEError with `error`
    // and answers every later ProcessInput and ProcessOutput with it.
    std::optional<unsigned> error_after_inputs;
    HRESULT error = static_cast<HRESULT>(0x8000FFFFu);  // E_UNEXPECTED
    // GetEvent never answers, not even after QueueEvent or a shutdown, while set.
    bool silent_events = false;
    // Parameter sets before every IDR picture; without them they are only in
    // the output type's MF_MT_MPEG_SEQUENCE_HEADER.
    bool headers_in_band = true;
    // Whether the output stream provides its own samples.
    bool provides_samples = true;
};

// Applies to every encoder transform alive and made later.
void set_encoder_faults(const EncoderFaults& faults);

// What the last encoder transform made was told.
struct EncoderRecord {
    // Every ICodecAPI::SetValue that succeeded, in order: the property and its
    // value (VT_BOOL as 0 or 1).
    std::vector<std::pair<GUID, std::uint64_t>> codec_values;
    std::vector<unsigned> messages;  // ProcessMessage, in order
};
EncoderRecord last_encoder_record();

}  // namespace corvantine_platform
