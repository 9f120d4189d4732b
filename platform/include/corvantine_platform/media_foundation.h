#pragma once
// Test view of Media Foundation: its start count and the AAC decoder transform.

#include <cstdint>
#include <vector>

namespace corvantine_platform {

// MFStartup successes in this process not yet balanced by MFShutdown.
int media_foundation_starts();

// The MF_MT_USER_DATA of the last input type an AAC decoder transform accepted.
std::vector<std::uint8_t> last_aac_decoder_user_data();

// The AAC decoder transform hands its output over in pieces of at most this
// many frames (0: a whole decoded packet at once, as Windows does).
void set_aac_decoder_output_piece(unsigned frames);

}  // namespace corvantine_platform
