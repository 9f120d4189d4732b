#pragma once
// Captured sound onto the camera stream: chunks in, AAC frames out, stamped by
// the sound's own time line.

#include <functional>
#include <string>

#include "common/result.h"
#include "plugin/send/sound/media_foundation/aac_encoder.h"
#include "plugin/send/sound/sound_chunk.h"
#include "plugin/send/timeline/sender_link.h"

namespace corvantine::send {

// Where the AAC frames go: the run's sender, or a test's recorder.
using SoundSink = std::function<void(const protocol::OutgoingFrame&)>;

// One chunk in, zero or more AAC frames out to the sender as track 1.
Result<void, std::string> encode_sound_block(AacEncoder& encoder, const SoundChunk& chunk, SenderLink& link);
Result<void, std::string> encode_sound_block(AacEncoder& encoder, const SoundChunk& chunk, const SoundSink& sink);

// Sound captured now is left out (the sender does not stream): the next chunk
// given is placed at its own time, the gap taken at once.
void skip_sound(AacEncoder& encoder);

// At the end of a run: silence up to whole frames (two at least), then every
// frame the encoder still holds out to the sender.
Result<void, std::string> drain_sound_encoder(AacEncoder& encoder, SenderLink& link);
Result<void, std::string> drain_sound_encoder(AacEncoder& encoder, const SoundSink& sink);

// An AAC frame's duration in microseconds at a rate, rounded.
std::uint32_t aac_frame_duration_us(std::uint32_t rate);

}  // namespace corvantine::send
