// The simulated machine: its adapters, injected failures, call counts, live
// objects and the record of decoded pictures.

#include "simulation.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

namespace corvantine_platform {

namespace {

struct MachineFailure {
    HRESULT code;
    int times;  // -1: forever
    int skip;
};

struct Loss {
    std::string call;
    int skip;
};

struct Machine {
    std::mutex lock;
    std::vector<SimulatedAdapter> adapters;
    // Looked up by the call's name without making a string of it: a call allocates nothing.
    std::map<std::string, MachineFailure, std::less<>> failures;
    std::optional<Loss> loss;
    std::function<void(DXVA_PicParams_HEVC&)> tamper;
    // Every how many DecoderBeginFrame calls the GPU is still busy (0: never), and the calls since.
    int pending_every = 0;
    int begin_frames = 0;
    std::map<std::string, int, std::less<>> calls;
    std::vector<SubmittedPicture> decoded;
    std::uint64_t decoded_generation = 0;  // raised whenever the record starts again
    // Only a machine set up by set_adapters keeps the record: in a process
    // given its card by the environment nobody can read it.
    bool recording = false;
};

// A process that cannot reach set_adapters (OBS loading the module, which
// keeps its own copy of this layer) is given its machine's graphics card by
// CORVANTINE_SIMULATED_GPU: its description; unset, the machine has none.
bool seed_machine_from_environment(Machine& m) {
    const char* gpu = std::getenv("CORVANTINE_SIMULATED_GPU");
    if (gpu != nullptr && *gpu != 0) {
        const std::string description(gpu);
        m.adapters.push_back(hevc_adapter(std::wstring(description.begin(), description.end()), LUID{0x5151, 0}));
    }
    return true;
}

Machine& machine() {
    static Machine m;
    static const bool seeded = seed_machine_from_environment(m);
    (void)seeded;
    return m;
}

std::atomic<int> live_count{0};

}  // namespace

const GUID kHevcMainProfile = {0x5b11d51b, 0x2f4c, 0x4452, {0xbc, 0xc3, 0x09, 0xf2, 0xa1, 0x16, 0x0c, 0xc0}};
const GUID kNoEncryption = {0x1b81bed0, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};
// A driver's own bitstream encryption, as protected playback uses.
const GUID kEncryptedBitstream = {0xd7d3c0a4, 0x5a4e, 0x4c8f, {0x9c, 0x5d, 0x1e, 0x6b, 0x2a, 0x71, 0x3f, 0x08}};

D3D11_VIDEO_DECODER_CONFIG raw_config(USHORT min_targets, UINT raw) {
    D3D11_VIDEO_DECODER_CONFIG config{};
    config.guidConfigBitstreamEncryption = kNoEncryption;
    config.guidConfigMBcontrolEncryption = kNoEncryption;
    config.guidConfigResidDiffEncryption = kNoEncryption;
    config.ConfigBitstreamRaw = raw;
    config.ConfigMinRenderTargetBuffCount = min_targets;
    return config;
}

SimulatedAdapter hevc_adapter(std::wstring description, LUID luid, UINT vendor_id, UINT min_targets) {
    SimulatedAdapter adapter;
    adapter.description = std::move(description);
    adapter.luid = luid;
    adapter.vendor_id = vendor_id;
    adapter.profiles = {kHevcMainProfile};
    // Drivers list an encrypted configuration and the long slice format first;
    // only the short one in the clear fits what the decoder submits.
    const auto targets = static_cast<USHORT>(min_targets);
    D3D11_VIDEO_DECODER_CONFIG encrypted = raw_config(targets, 1);
    encrypted.guidConfigBitstreamEncryption = kEncryptedBitstream;
    adapter.configs = {encrypted, raw_config(targets, 2), raw_config(targets, 1)};
    return adapter;
}

void set_adapters(std::vector<SimulatedAdapter> adapters) {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    m.adapters = std::move(adapters);
    m.failures.clear();
    m.loss.reset();
    m.tamper = nullptr;
    m.pending_every = 0;
    m.calls.clear();
    m.decoded.clear();
    ++m.decoded_generation;
    m.recording = true;
    d3d11::hold_decodes(false);
}

void tamper_picture_parameters(std::function<void(DXVA_PicParams_HEVC&)> change) {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    m.tamper = std::move(change);
}

void pend_begin_frames(int every) {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    m.pending_every = every;
    m.begin_frames = 0;
}

void hold_card_decodes(bool held) { d3d11::hold_decodes(held); }

void lose_device(const std::string& call, int skip) {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    m.loss = Loss{call, skip};
}

void fail_call(const std::string& call, HRESULT code, int times, int skip) {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    m.failures[call] = MachineFailure{code, times, skip};
}

void clear_failures() {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    m.failures.clear();
    m.loss.reset();
    m.tamper = nullptr;
    m.pending_every = 0;
    d3d11::hold_decodes(false);
}

int call_count(const std::string& call) {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    const auto found = m.calls.find(call);
    return found == m.calls.end() ? 0 : found->second;
}

int live_objects() { return live_count.load(); }

std::vector<SubmittedPicture> decoded_pictures() {
    // What the card still decodes may yet give its picture an error.
    d3d11::wait_for_all_decodes();
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    return m.decoded;
}

std::vector<SimulatedAdapter> current_adapters() {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    return m.adapters;
}

std::uint32_t slice_hash(const std::vector<std::span<const std::uint8_t>>& slices) {
    std::uint32_t hash = 2166136261u;
    for (const auto& slice : slices) {
        for (std::uint8_t b : slice) hash = (hash ^ b) * 16777619u;
    }
    return hash;
}

namespace d3d11 {

HRESULT injected(const char* call, bool* lost) {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    const std::string_view name(call);
    auto counted = m.calls.find(name);
    if (counted == m.calls.end()) counted = m.calls.emplace(name, 0).first;
    ++counted->second;
    if (lost != nullptr && m.loss && m.loss->call == call) {
        if (m.loss->skip > 0) {
            --m.loss->skip;
        } else {
            m.loss.reset();
            *lost = true;
            return DXGI_ERROR_DEVICE_REMOVED;
        }
    }
    const auto found = m.failures.find(name);
    if (found == m.failures.end()) return S_OK;
    MachineFailure& f = found->second;
    if (f.skip > 0) {
        --f.skip;
        return S_OK;
    }
    if (f.times == 0) return S_OK;
    if (f.times > 0) --f.times;
    return f.code;
}

bool begin_frame_pending() {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    if (m.pending_every <= 0) return false;
    return ++m.begin_frames % m.pending_every == 0;
}

void apply_tamper(DXVA_PicParams_HEVC& params) {
    std::function<void(DXVA_PicParams_HEVC&)> change;
    {
        Machine& m = machine();
        std::lock_guard<std::mutex> hold(m.lock);
        change = m.tamper;
    }
    if (change) change(params);
}

void misuse(const std::string& reason) {
    std::fprintf(stderr, "Direct3D 11 misuse: %s\n", reason.c_str());
    std::fflush(stderr);
    std::abort();
}

bool recording_decoded() {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    return m.recording;
}

RecordPlace record_decoded(SubmittedPicture picture) {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    if (!m.recording) return RecordPlace{0, 0};
    m.decoded.push_back(std::move(picture));
    return RecordPlace{m.decoded.size() - 1, m.decoded_generation};
}

void set_decode_error(std::size_t index, std::uint64_t generation, std::string error) {
    Machine& m = machine();
    std::lock_guard<std::mutex> hold(m.lock);
    if (m.recording && generation == m.decoded_generation && index < m.decoded.size()) {
        m.decoded[index].decode_error = std::move(error);
    }
}

Counted::Counted() { ++live_count; }

Counted::~Counted() { --live_count; }

ULONG Counted::release() {
    if (references_ == 0) misuse("Release of an object that was already freed");
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

}  // namespace d3d11

}  // namespace corvantine_platform
