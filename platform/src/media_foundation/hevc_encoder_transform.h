#pragma once
// The hardware HEVC encoder transform of one simulated adapter.

#include <mftransform.h>

namespace corvantine_platform {

// A new encoder transform with one reference, for the adapter.
IMFTransform* create_hevc_encoder_transform(LUID adapter);

// Ends the transform's work as its activation object's ShutdownObject does.
void shut_down_hevc_encoder_transform(IMFTransform* transform);

}  // namespace corvantine_platform
