#pragma once
// Test view of Media Foundation: its start count and the AAC decoder transform.

#include <cstdint>
#include <utility>
#include <vector>

namespace corvantine_platform {

// MFStartup successes in this process not yet balanced by MFShutdown.
int media_foundation_starts();

// The MF_MT_USER_DATA of the last input type an AAC decoder transform accepted.
std::vector<std::uint8_t> last_aac_decoder_user_data();

// The AAC decoder transform hands its output over in pieces of at most this
// many frames (0: a whole decoded packet at once, as Windows does).
void set_aac_decoder_output_piece(unsigned frames);

// What the last AAC encoder transform made was told: every message in order,
// the PCM frames per channel it took since the last start of stream or flush,
// and the time and duration of each input sample (100-ns units).
struct AacEncoderRecord {
    std::vector<unsigned> messages;
    std::uint64_t frames_in_stream = 0;
    std::vector<std::pair<long long, long long>> input_times;
};
AacEncoderRecord last_aac_encoder_record();

// Makes every AAC encoder transform answer ProcessOutput with success and no
// data, as a faulty transform might, or brings the normal answer back.
void set_aac_encoder_empty_outputs(bool on);

}  // namespace corvantine_platform
