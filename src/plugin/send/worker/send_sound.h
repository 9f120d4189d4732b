#pragma once
// The parent's sound: OBS's audio thread queues it, the worker encodes it while
// the run streams.

#include <cstdint>

// Windows' headers before libobs's, as mingw-w64 needs.
#include <windows.h>

#include <obs.h>

#include "plugin/send/filter/send_state.h"
#include "plugin/send/worker/send_run.h"

namespace corvantine::send {

// OBS's audio capture callback of the parent; its data is the SendState.
// Queues the planes interleaved, stamped on the now_us clock, while pictures
// are wanted. The muted flag is not consulted.
void send_capture_sound(void* state, obs_source_t* source, const audio_data* audio, bool muted);

// The capture callback's work, with OBS's audio format given.
void queue_captured_sound(SendState& state, const audio_data& audio, std::uint32_t rate, std::uint32_t channels);

// Opens the run's AAC encoder, unless it is open or sound is off, and stores
// its configuration on the link. For a parent that makes sound the worker opens
// it before the picture encoder, so that the stream configuration, published at
// the first key picture, names both tracks from the start. A failure turns
// sound off for the rest of the run.
void open_send_sound(SendRun& run, std::uint32_t rate, std::uint32_t channels);

// Every queued chunk into the run's AAC encoder, or dropped when the encoder is
// not open, sound is off or the sender does not stream. A failure turns sound
// off for the rest of the run.
void pump_send_sound(SendRun& run, SendState& state, std::uint32_t rate, std::uint32_t channels);

}  // namespace corvantine::send
